#!/usr/bin/env bash
# How long `vtxflash update --all` takes for four emulated bridges with 200 microseconds of read
# latency each, against the update of one of them. Each bridge has its own worker, lease and
# channel, so four should take at most 1.3 times one. Needs root (FUSE, loop devices) and no other
# bridge on the machine (--all updates every bridge found). Prints the median of 3 runs of each.
#   bench/fleet_bench.sh [BUILD_DIR] [RUNS]      (default: build/default, 3 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
runs=${2:-3}
emulator=$build/src/emulator-server/vtx-emulator
vtxflash=$build/src/cli/vtxflash
fail() { echo "fleet_bench: $*" >&2; exit 1; }
for binary in "$emulator" "$vtxflash"; do
  [ -x "$binary" ] || fail "$binary is missing; build first (cmake --build --preset default) or give the build directory"
done
[ "$(id -u)" -eq 0 ] || fail "needs root for FUSE and loop devices"
work=$(mktemp -d)
export XDG_STATE_HOME=$work/state VTXFLASH_SYSTEM_STATE_DIR=$work/system
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
loops=()
for i in 1 2 3 4; do
  mkdir "$work/mnt$i"
  "$emulator" serve "$work/mnt$i" --loop --latency 200 >"$work/out$i" 2>"$work/err$i" &
  pids+=($!)
done
for i in 1 2 3 4; do
  for _ in $(seq 100); do grep -q '^ready' "$work/out$i" && break; sleep 0.1; done
  grep -q '^ready' "$work/out$i" || fail "emulator $i did not start: $(cat "$work/err$i")"
  loops+=("$(sed -n 's/^loop //p' "$work/out$i")")
done
udevadm settle 2>/dev/null || true
found=$("$vtxflash" list --json | grep -o '"bridge":true' | wc -l)
[ "$found" -eq 4 ] || fail "list finds $found bridges, not the 4 of this bench; detach the others first"

images=()
for v in a b c; do
  "$emulator" make-image "$work/$v.bin" --version 0${v}0000000001 --size 61440 >/dev/null
  images+=("$work/$v.bin")
done
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
now_ms() { date +%s%3N; }
# Every timed run writes an image that none of its bridges holds, so each erases and writes all
# 15 sectors: run k writes image 2k to the first bridge alone, then image 2k+1 (mod 3) to all four.
one=() all=()
for k in $(seq 0 $((runs - 1))); do
  single=${images[$(( (2 * k) % 3 ))]}
  every=${images[$(( (2 * k + 1) % 3 ))]}
  start=$(now_ms)
  "$vtxflash" update "${loops[0]}" "$single" --yes -q >/dev/null || fail "the update of one bridge failed"
  one+=($(( $(now_ms) - start )))
  start=$(now_ms)
  "$vtxflash" update --all "$every" --yes -q >/dev/null || fail "the update of all four failed"
  all+=($(( $(now_ms) - start )))
done
one_ms=$(printf '%s\n' "${one[@]}" | median)
all_ms=$(printf '%s\n' "${all[@]}" | median)
echo "update of one bridge (200 us read latency):   ${one_ms} ms (median of $runs)"
echo "update --all of four bridges:                 ${all_ms} ms (median of $runs)"
awk -v a="$all_ms" -v o="$one_ms" 'BEGIN { printf "ratio: %.2f (target: at most 1.30)\n", a / o }'
