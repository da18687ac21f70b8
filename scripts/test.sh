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

echo "== default build"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
took "default build"

# The sanitizer builds run while the default tests do, at the lowest priority: they take only
# the processor time the tests leave idle (the tests wait on disks, udev and their emulators), so
# the tests run as they would alone. Their output goes to a file, shown when they fail.
mkdir -p build
sanitizer_log=build/sanitizer-builds.log
(
  start=$SECONDS
  nice -n 19 cmake --preset asan >/dev/null &&
    nice -n 19 cmake --build --preset asan -j "$jobs" &&
    echo "time: ASan+UBSan build (beside the tests): $((SECONDS - start)) s" &&
    start=$SECONDS &&
    nice -n 19 cmake --preset tsan >/dev/null &&
    nice -n 19 cmake --build --preset tsan -j "$jobs" --target "${tsan_targets[@]}" &&
    echo "time: TSan build (beside the tests): $((SECONDS - start)) s"
) >"$sanitizer_log" 2>&1 &
sanitizer_builds=$!
# A failing test ends the run: the builds beside it end too, compilers and all.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do
    kill_tree "$child"
  done
  kill -TERM "$1" 2>/dev/null || true
}
stop_sanitizer_builds() {
  if kill -0 "$sanitizer_builds" 2>/dev/null; then
    kill_tree "$sanitizer_builds"
    wait "$sanitizer_builds" 2>/dev/null || true
  fi
}
trap stop_sanitizer_builds EXIT

echo "== default tests (the ASan+UBSan and TSan builds go on beside them)"
# The watch's own tests count every disk that comes and goes on the machine: they run after the
# others, alone, so no other test's loop devices come and go under them.
ctest --preset default -j 2 -E '^(DiskWatch|VtxflashWatch)\.'
took "default tests"
ctest --preset default -R '^(DiskWatch|VtxflashWatch)\.'
took "disk watch tests"

echo "== ASan+UBSan and TSan builds"
if ! wait "$sanitizer_builds"; then
  tail -60 "$sanitizer_log" >&2
  echo "A sanitizer build failed; its whole output is in $sanitizer_log." >&2
  exit 1
fi
trap - EXIT
grep '^time: ' "$sanitizer_log" || true
took "waiting for the sanitizer builds after the tests"

echo "== ASan+UBSan unit tests"
ctest --preset asan -j 2
took "ASan+UBSan tests"
echo "== TSan threaded tests"
ctest --preset tsan -j 2 -R 'ExchangeLock|Parallel|Concurrent|EngineInProcess|Runner'
took "TSan tests"
