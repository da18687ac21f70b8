#!/usr/bin/env bash
# What a lost answer and another reader of the disk cost an update, each against the update alone,
# on the project's emulated bridge through a loop device (THROUGH=loop, the default) or through
# its FUSE file (THROUGH=file):
#   - one flash write whose answer never comes (the bridge took the packet and stayed silent);
#   - another program reading one sector of the disk's first 0x600 once a second, and 20 times a
#     second, as a probing tool does (a read that lands inside a packet breaks it).
# Each run writes an image that the bridge does not hold (15 sectors); a run reported as a success
# must leave the image on the flash byte for byte. Prints the median time of RUNS runs, and how
# many failed (a failure is said as one: the flash is never reported written when it is not).
# Needs root (FUSE, loop devices). Further arguments go to every `vtxflash update`: with
# `--answer-wait 0` the poll is bounded by processor time alone, as before the real-time bound.
#   [THROUGH=file|loop] bench/lost_answer_bench.sh [BUILD_DIR] [RUNS] [UPDATE OPTIONS...]
#   (build/default, 3 runs; `--answer-margin 0` waits the whole answer wait, as before it adapted)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
runs=${2:-3}
shift $(( $# < 2 ? $# : 2 ))
extra=("$@")
through=${THROUGH:-loop}
[ "$through" = loop ] || [ "$through" = file ] || { echo "THROUGH is loop or file" >&2; exit 2; }
emulator=$build/src/emulator-server/vtx-emulator
vtxflash=$build/src/cli/vtxflash
fail() { echo "lost_answer_bench: $*" >&2; exit 1; }
for binary in "$emulator" "$vtxflash"; do
  [ -x "$binary" ] || fail "$binary is missing; build first (cmake --build --preset default)"
done
[ "$(id -u)" -eq 0 ] || fail "needs root for FUSE and loop devices"
work=$(mktemp -d)
export XDG_STATE_HOME=$work/state VTXFLASH_SYSTEM_STATE_DIR=$work/system
server=""
reader=""
stop_reader() {
  if [ -n "$reader" ]; then kill -TERM "$reader" 2>/dev/null || true; wait "$reader" 2>/dev/null || true; fi
  reader=""
}
stop_server() {
  if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  server=""
}
cleanup() { stop_reader; stop_server; rm -rf "$work"; }
trap cleanup EXIT

"$emulator" make-image "$work/a.bin" --version 0a0000000001 --size 61440 >/dev/null
"$emulator" make-image "$work/b.bin" --version 0b0000000001 --size 61440 >/dev/null
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
now_ms() { date +%s%3N; }

# One timed update: a fresh bridge (faults from $1) holding image a, updated to image b while the
# reader of $2 reads per second (0: none). Prints the milliseconds and "ok" or "failed"; a run
# reported as a success must leave the image on the flash, else the bench stops.
run() {
  local faults=$1 rate=$2 mount=$work/mnt flash=$work/flash.bin
  rm -rf "$mount" "$flash"; mkdir "$mount"
  cp "$work/a.bin" "$flash"
  truncate -s 131072 "$flash"
  printf '%s\n' "$faults" >"$work/faults"
  local loopOption=()
  [ "$through" = loop ] && loopOption=(--loop)
  "$emulator" serve "$mount" "${loopOption[@]}" --flash "$flash" --faults "$work/faults" >"$work/out" 2>"$work/err" &
  server=$!
  for _ in $(seq 100); do grep -q '^ready' "$work/out" && break; sleep 0.1; done
  grep -q '^ready' "$work/out" || { stop_server; fail "the emulator did not start: $(cat "$work/err")"; }
  local loop=$mount/disk direct=iflag=direct
  if [ "$through" = loop ]; then
    loop=$(sed -n 's/^loop //p' "$work/out")
  else
    direct=iflag=fullblock # the FUSE file is read as it is, without the page cache's help
  fi
  udevadm settle 2>/dev/null || true
  if [ "$rate" -gt 0 ]; then
    # Another reader: one direct 512-byte read of a sector below 0x600, $rate times a second.
    local pause
    pause=$(awk -v r="$rate" 'BEGIN { printf "%.3f", 1 / r }')
    ( while :; do
        dd if="$loop" of=/dev/null bs=512 count=1 skip=$((RANDOM % 0x600)) "$direct" status=none || true
        sleep "$pause"
      done ) >/dev/null 2>&1 &
    reader=$!
  fi
  local start elapsed result=ok
  start=$(now_ms)
  "$vtxflash" update "$loop" "$work/b.bin" --yes -q "${extra[@]}" >/dev/null 2>"$work/update.err" ||
    result=failed
  elapsed=$(( $(now_ms) - start ))
  stop_reader
  stop_server
  if [ "$result" = ok ] && ! cmp -n 61440 "$flash" "$work/b.bin" >/dev/null; then
    fail "the flash is not the image after a run reported as success"
  fi
  echo "$elapsed $result"
}

# The first lost answer is the first chunk write of the run, which waits the whole answer wait (a
# kind not yet seen); the second comes once the writes have been answered before.
cases=("alone||0" "one lost answer|noanswer opcode=0x25 count=1 after=200|0"
       "one later lost answer|noanswer opcode=0x25 count=1 after=1200|0"
       "a reader at 1/s||1" "a reader at 20/s||20")
base=""
for entry in "${cases[@]}"; do
  IFS='|' read -r name faults rate <<<"$entry"
  times=() failed=0
  for _ in $(seq "$runs"); do
    run "$faults" "$rate" >"$work/run"
    read -r ms result <"$work/run"
    times+=("$ms")
    [ "$result" = ok ] || failed=$((failed + 1))
  done
  ms=$(printf '%s\n' "${times[@]}" | median)
  [ -n "$base" ] || base=$ms
  printf '%-18s %7.2f s  %5.2fx  %s\n' "$name" "$(awk -v m="$ms" 'BEGIN { print m / 1000 }')" \
    "$(awk -v m="$ms" -v b="$base" 'BEGIN { print m / b }')" \
    "$([ "$failed" -eq 0 ] && echo "all succeeded" || echo "$failed of $runs failed, each reported as failed")"
done
