#!/usr/bin/env bash
# How long `vtxflash list` takes with eight attached disks (one emulated bridge, seven plain loop
# disks) against probing a single plain disk with `vtxflash identify`. The probes run in
# parallel, so the list should cost at most 1.5 times one probe. Needs root (FUSE, loop devices).
# Prints the median of several runs of each; fails, printing why, when it cannot measure.
#   bench/list_bench.sh [BUILD_DIR] [RUNS]      (default: build/default, 7 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
runs=${2:-7}
emulator=$build/src/emulator-server/vtx-emulator
vtxflash=$build/src/cli/vtxflash
fail() { echo "list_bench: $*" >&2; exit 1; }
for binary in "$emulator" "$vtxflash"; do
  [ -x "$binary" ] || fail "$binary is missing; build first (cmake --build --preset default) or give the build directory"
done
[ "$(id -u)" -eq 0 ] || fail "needs root for FUSE and loop devices"
work=$(mktemp -d)
mkdir "$work/mnt"
loops=()
"$emulator" serve "$work/mnt" --loop >"$work/out" 2>"$work/err" &
pid=$!
cleanup() {
  for loop in "${loops[@]}"; do losetup --detach "$loop" 2>/dev/null || true; done
  kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do grep -q '^ready' "$work/out" && break; sleep 0.1; done
grep -q '^ready' "$work/out" || fail "the emulator did not start: $(cat "$work/err")"
for i in $(seq 7); do
  truncate -s 64M "$work/plain$i.img"
  loops+=("$(losetup --find --show "$work/plain$i.img")")
done
udevadm settle 2>/dev/null || true

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# time_of EXPECTED_EXIT COMMAND...: the median run time in ms; fails on any other exit code.
time_of() {
  local expected=$1 status
  shift
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s%N)
    status=0
    "$@" >/dev/null 2>"$work/run.err" || status=$?
    end=$(date +%s%N)
    [ "$status" -eq "$expected" ] || { echo "list_bench: '$*' exited $status, not $expected: $(cat "$work/run.err")" >&2; exit 1; }
    echo $(( (end - start) / 1000000 ))
  done | median
}
disks=$("$vtxflash" list --json | grep -o '"device"' | wc -l) || fail "vtxflash list failed"
[ "$disks" -ge 8 ] || fail "vtxflash list found $disks whole disks, not the 8 attached; is udev running?"
one=$(time_of 5 "$vtxflash" identify "${loops[0]}") # a plain disk: no bridge answers
all=$(time_of 0 "$vtxflash" list)
[ -n "$one" ] && [ "$one" -gt 0 ] || fail "no time measured for one probe"
echo "probe of one plain disk (identify ${loops[0]}): ${one} ms (median of $runs)"
echo "list of $disks whole disks (1 bridge, 7 plain loop disks, and the machine's own): ${all} ms (median of $runs)"
echo "ratio: $(echo "scale=2; $all / $one" | bc) (target: at most 1.5)"
