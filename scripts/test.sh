#!/usr/bin/env bash
# Runs every test: the default build (unit, end-to-end), then the unit tests under ASan+UBSan,
# then the threaded tests under TSan. Installs and builds what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
# Where the time goes: each phase prints its seconds when it ends.
phase_start=$SECONDS
took() {
  echo "time: $1: $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}
scripts/deps.sh
scripts/udevd.sh
took "packages and udevd"

jobs=$(nproc)
# The threaded tests live in three of the unit-test programs: the TSan build makes only those.
tsan_targets=(protocol_tests update_tests discovery_tests)

# The three trees are built one after the other, before any test: the tests use the processor
# too (FUSE, loop devices, their emulators), and a build beside them slowed them more than it
# saved. All three are unity builds (each target's files compiled a few at a time as one): on two
# cores the default tree takes a third of the time it took file by file.
echo "== default build"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
took "default build"
echo "== ASan+UBSan build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
took "ASan+UBSan build"
echo "== TSan build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${tsan_targets[@]}"
took "TSan build"

echo "== default tests"
# The watch's own tests count every disk that comes and goes on the machine: they run after the
# others, alone, so no other test's loop devices come and go under them.
# Four at a time: much of a test's time is spent waiting on an emulated bridge, so four fit two
# cores (measured: 289 s against 376 s two at a time, pinned to two cores); the tests that share a
# thing of the machine (a user's grants, every bridge of it, the bus) never run beside each other.
ctest --preset default -j 4 -E '^(DiskWatch|VtxflashWatch)\.'
took "default tests"
ctest --preset default -R '^(DiskWatch|VtxflashWatch)\.'
took "disk watch tests"
echo "== ASan+UBSan unit tests"
ctest --preset asan -j 2
took "ASan+UBSan tests"
echo "== TSan threaded tests"
ctest --preset tsan -j 2 -R 'ExchangeLock|Parallel|Concurrent|EngineInProcess|Runner'
took "TSan tests"
