#!/usr/bin/env bash
# Runs every test: the default build (unit, end-to-end), then the unit tests under ASan+UBSan,
# then the threaded tests under TSan. Installs and builds what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/udevd.sh

jobs=$(nproc)
# The threaded tests live in three of the unit-test programs: the TSan build makes only those.
tsan_targets=(protocol_tests update_tests discovery_tests)
for preset in default asan tsan; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  if [ "$preset" = tsan ]; then
    cmake --build --preset "$preset" -j "$jobs" --target "${tsan_targets[@]}"
  else
    cmake --build --preset "$preset" -j "$jobs"
  fi
done

echo "== default tests"
# The watch's own tests count every disk that comes and goes on the machine: they run after the
# others, alone, so no other test's loop devices come and go under them.
ctest --preset default -j 2 -E '^(DiskWatch|VtxflashWatch)\.'
ctest --preset default -R '^(DiskWatch|VtxflashWatch)\.'
echo "== ASan+UBSan unit tests"
ctest --preset asan -j 2
echo "== TSan threaded tests"
ctest --preset tsan -j 2 -R 'ExchangeLock|Parallel|Concurrent|EngineInProcess|Runner'
