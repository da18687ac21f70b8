#!/usr/bin/env bash
# What recording a trace costs an update: a full update of an emulated bridge through its loop
# device (200 microseconds of read latency, as a USB disk takes) with --trace and without,
# alternately, and the medians. The goal is at most 10 % more time. Needs root (FUSE, loop).
#   bench/trace_bench.sh [BUILD_DIR] [RUNS]      (default: build/default, 5 runs of each)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
runs=${2:-5}
emulator=$build/src/emulator-server/vtx-emulator
vtxflash=$build/src/cli/vtxflash
fail() { echo "trace_bench: $*" >&2; exit 1; }
for binary in "$emulator" "$vtxflash"; do
  [ -x "$binary" ] || fail "$binary is missing; build first (cmake --build --preset default) or give the build directory"
done
[ "$(id -u)" -eq 0 ] || fail "needs root for FUSE and loop devices"
work=$(mktemp -d)
export XDG_STATE_HOME=$work/state VTXFLASH_SYSTEM_STATE_DIR=$work/system
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/mnt"
"$emulator" serve "$work/mnt" --loop --latency 200 >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q '^ready' "$work/out" && break; sleep 0.1; done
grep -q '^ready' "$work/out" || fail "the emulator did not start: $(cat "$work/err")"
loop=$(sed -n 's/^loop //p' "$work/out")
"$emulator" make-image "$work/a.bin" --version 0a0000000001 >/dev/null
"$emulator" make-image "$work/b.bin" --version 0b0000000001 >/dev/null
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
plain=()
traced=()
image=a
for run in $(seq "$runs"); do
  for mode in plain traced; do
    image=$([ "$image" = a ] && echo b || echo a) # every run writes every sector
    args=(update "$loop" "$work/$image.bin" --yes --no-backup -q)
    [ "$mode" = traced ] && args=(--trace "$work/trace-$run" "${args[@]}")
    start=$(date +%s.%N)
    "$vtxflash" "${args[@]}" >/dev/null || fail "the update failed"
    took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')
    if [ "$mode" = plain ]; then plain+=("$took"); else traced+=("$took"); fi
  done
done
p=$(printf '%s\n' "${plain[@]}" | median)
t=$(printf '%s\n' "${traced[@]}" | median)
size=$(stat -c %s "$work/trace-1")
awk -v p="$p" -v t="$t" -v size="$size" 'BEGIN {
  printf "update without a trace: %.2f s\nupdate with --trace:    %.2f s (%+.1f %%), trace %d bytes\n",
         p, t, (t - p) * 100 / p, size }'
