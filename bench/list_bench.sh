#!/usr/bin/env bash
# How long `vtxflash list` takes with eight attached disks (one emulated bridge, seven plain loop
# disks) against probing a single plain disk with `vtxflash identify`. The probes run in
# parallel, so the list should cost at most 1.5 times one probe. Needs root (FUSE, loop devices).
# Prints the median of several runs of each.
set -euo pipefail
cd "$(dirname "$0")/.."
emulator=build/default/src/emulator-server/vtx-emulator
vtxflash=build/default/src/cli/vtxflash
runs=${1:-7}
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
for i in $(seq 7); do
  truncate -s 64M "$work/plain$i.img"
  loops+=("$(losetup --find --show "$work/plain$i.img")")
done
udevadm settle 2>/dev/null || true

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
time_of() {
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
  done | median
}
disks=$( ("$vtxflash" list --json || true) | grep -o "\"device\"" | wc -l || true)
one=$(time_of "$vtxflash" identify "${loops[0]}")
all=$(time_of "$vtxflash" list)
echo "probe of one plain disk (identify ${loops[0]}): ${one} ms (median of $runs)"
echo "list of $disks whole disks (1 bridge, 7 plain loop disks, and the machine's own): ${all} ms (median of $runs)"
echo "ratio: $(echo "scale=2; $all / $one" | bc) (target: at most 1.5)"
