#!/usr/bin/env bash
# Whether a station's memory stays flat over a long run: `vtxflash watch --update IMAGE` while N
# emulated bridges arrive one after another through loop devices (each already holds the image,
# so each run is a whole arrival, identification, read and end without the minutes of a write),
# with the station's resident memory after 10 bridges and after N. Needs root (FUSE, loop devices)
# and no other bridge attached: the station would update it.
#   bench/station_memory_bench.sh [BUILD_DIR] [N]      (default: build/default, 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
count=${2:-1000}
emulator=$build/src/emulator-server/vtx-emulator
vtxflash=$build/src/cli/vtxflash
fail() { echo "station_memory_bench: $*" >&2; exit 1; }
for binary in "$emulator" "$vtxflash"; do
  [ -x "$binary" ] || fail "$binary is missing; build first (cmake --build --preset default)"
done
[ "$(id -u)" -eq 0 ] || fail "needs root for FUSE and loop devices"
"$vtxflash" list --json | grep -q '"bridge":true' && fail "a bridge is attached; detach it first"
work=$(mktemp -d)
"$emulator" make-image "$work/image.bin" --version 020100000007 >/dev/null 2>&1
XDG_STATE_HOME=$work/state VTXFLASH_SYSTEM_STATE_DIR=$work/system RUNTIME_DIRECTORY=$work/run \
  "$vtxflash" watch --update "$work/image.bin" --json >"$work/station.out" 2>"$work/station.err" &
station=$!
bridge=
cleanup() {
  [ -z "$bridge" ] || { kill -TERM "$bridge" 2>/dev/null; wait "$bridge" 2>/dev/null || true; }
  kill -INT $station 2>/dev/null; wait $station 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do grep -q 'as read now' "$work/station.err" && break; sleep 0.1; done
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$station/status"; }
ended() { grep -c '"event":"update-ended"' "$work/station.out" || true; }
start=$(date +%s)
for i in $(seq "$count"); do
  mkdir -p "$work/mnt$i"
  "$emulator" serve "$work/mnt$i" --loop --version 020100000007 >"$work/bridge.out" 2>&1 &
  bridge=$!
  for _ in $(seq 600); do [ "$(ended)" -ge "$i" ] && break; sleep 0.05; done
  [ "$(ended)" -ge "$i" ] || fail "bridge $i was not handled: $(tail -3 "$work/station.out")"
  kill -TERM "$bridge"; wait "$bridge" 2>/dev/null || true; bridge=
  rmdir "$work/mnt$i"
  [ "$i" -eq 10 ] && at10=$(rss)
  [ $((i % 100)) -eq 0 ] && echo "after $i bridges: $(rss) kB resident ($(($(date +%s) - start)) s)"
done
atEnd=$(rss)
echo "resident memory after 10 bridges: ${at10} kB; after $count: ${atEnd} kB; growth $((atEnd - at10)) kB (target: at most 2048)"
grep -o '"counts":"[^"]*"' "$work/station.out" | tail -1
