#!/usr/bin/env bash
# What reading a trace costs in memory: the peak resident size of `trace show` (text and --json)
# and of loading `vtx-emulator serve --replay`, over traces of about 2, 78 and 100 MB made by
# repeating a real update's trace (tests/golden/update-new.trace). The goal: the same few MB
# whatever the trace's length. Replay needs root (FUSE); without it, only trace show is measured.
#   bench/trace_read_bench.sh [BUILD_DIR]      (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
emulator=$build/src/emulator-server/vtx-emulator
vtxflash=$build/src/cli/vtxflash
fail() { echo "trace_read_bench: $*" >&2; exit 1; }
for binary in "$emulator" "$vtxflash"; do
  [ -x "$binary" ] || fail "$binary is missing; build first (cmake --build --preset default) or give the build directory"
done
golden=tests/golden/update-new.trace
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A trace of at least $2 MB: the header once, then the golden records again and again.
make_trace() {
  local out=$1 megabytes=$2
  head -n 1 "$golden" >"$out"
  grep -v '^vtxtrace' "$golden" >"$work/body"
  while [ "$(stat -c %s "$out")" -lt $((megabytes * 1000000)) ]; do cat "$work/body" >>"$out"; done
}
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
printf '%-10s %14s %14s %14s\n' trace "show (MB)" "show --json" "replay load"
for size in 2 78 100; do
  trace=$work/t$size.trace
  make_trace "$trace" "$size"
  show=$(peak_kb "$vtxflash" trace show "$trace")
  json=$(peak_kb "$vtxflash" trace show "$trace" --json)
  replay=-
  if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$work/mnt"
    "$emulator" serve "$work/mnt" --replay "$trace" >"$work/out" 2>"$work/err" &
    pid=$!
    for _ in $(seq 600); do grep -q '^ready' "$work/out" && break; sleep 0.1; done
    grep -q '^ready' "$work/out" || fail "the replay did not start: $(cat "$work/err")"
    replay=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
    kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; pid=
  fi
  awk -v n="$(stat -c %s "$trace")" -v a="$show" -v b="$json" -v c="$replay" 'BEGIN {
    printf "%7.1f MB %14.1f %14.1f %14s\n", n / 1e6, a / 1024, b / 1024, (c == "-" ? c : sprintf("%.1f", c / 1024)) }'
done
