#!/usr/bin/env bash
# Reads per second that vtx-emulator serves through the kernel: 512-byte O_DIRECT reads of the
# FUSE file and of the loop block device, one at a time. Needs root (FUSE and loop devices).
#   bench/kernel_reads.sh [BUILD_DIR] [COUNT]   (default: build/default, 20000 reads)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
count=${2:-20000}
emulator=$build/src/emulator-server/vtx-emulator
[ -x "$emulator" ] || { echo "kernel_reads: $emulator is missing; build first or give the build directory" >&2; exit 1; }
work=$(mktemp -d)
mkdir "$work/mnt"
"$emulator" serve "$work/mnt" --loop >"$work/out" 2>"$work/err" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q '^ready' "$work/out" && break; sleep 0.1; done
grep -q '^ready' "$work/out" || { echo "kernel_reads: the emulator did not start: $(cat "$work/err")" >&2; exit 1; }
loop=$(sed -n 's/^loop //p' "$work/out")
measure() {
  local start end
  start=$(date +%s.%N)
  dd if="$1" of=/dev/null bs=512 count="$count" iflag=direct status=none
  end=$(date +%s.%N)
  echo "$2: $(echo "$count / ($end - $start)" | bc) reads/s ($count reads of 512 bytes)"
}
measure "$work/mnt/disk" "FUSE file"
[ -n "$loop" ] && measure "$loop" "loop device $loop"
