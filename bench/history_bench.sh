#!/usr/bin/env bash
# What a year of a production line's records costs the commands that read the history: the
# time and peak memory of `vtxflash version` and `vtxflash list` against an emulated bridge with
# an empty history, 100,000 and 1,000,000 records (one in a thousand still open), the one-time
# import of a 100,000-record JSON history, and an update's record writes (its marks) against an
# empty and a full history. Needs root (FUSE, loop devices).
#   bench/history_bench.sh [BUILD_DIR] [RUNS]      (default: build/default, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
runs=${2:-5}
emulator=$build/src/emulator-server/vtx-emulator
vtxflash=$build/src/cli/vtxflash
fill=$build/bench/history_fill
fail() { echo "history_bench: $*" >&2; exit 1; }
for binary in "$emulator" "$vtxflash" "$fill"; do
  [ -x "$binary" ] || fail "$binary is missing; build first (cmake --build --preset default)"
done
[ "$(id -u)" -eq 0 ] || fail "needs root for FUSE and loop devices"
work=$(mktemp -d)
mkdir "$work/mnt"
"$emulator" serve "$work/mnt" --loop >"$work/out" 2>"$work/err" &
pid=$!
cleanup() { kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 100); do grep -q '^ready' "$work/out" && break; sleep 0.1; done
grep -q '^ready' "$work/out" || fail "the emulator did not start: $(cat "$work/err")"
loop=$(sed -n 's/^loop \(.*\)/\1/p' "$work/out" | head -1)

[ -n "$loop" ] || fail "no loop device in the emulator's output: $(cat "$work/out")"
image=$work/image.bin
"$emulator" make-image "$image" --version 020100000007 >/dev/null 2>&1 || fail "cannot make an image"

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# measure STATE COMMAND...: "median ms, peak MB" over the runs, with the history in STATE.
measure() {
  local state=$1
  shift
  local times=() peak=0
  for _ in $(seq "$runs"); do
    XDG_STATE_HOME=$state VTXFLASH_SYSTEM_STATE_DIR=$state/system \
      /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/run.err" ||
      fail "'$*' failed: $(cat "$work/run.err")"
    read -r seconds kb <"$work/time"
    times+=("$(echo "$seconds * 1000 / 1" | bc)")
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  printf '%s ms, %s MB' "$(printf '%s\n' "${times[@]}" | median)" "$((peak / 1024))"
}

for records in 0 100000 1000000; do
  state=$work/state-$records
  mkdir -p "$state/vtxflash/backups"
  [ "$records" -eq 0 ] || "$fill" db "$state/vtxflash/history.db" "$records"
  echo "records $records ($((records / 1000)) open): version $(measure "$state" "$vtxflash" version "$loop");" \
    "list $(measure "$state" "$vtxflash" list)"
done
# What a year of records costs on disk, and the whole listing of them, streamed.
db=$work/state-1000000/vtxflash/history.db
echo "database of 1000000 records: $(( $(stat -c %s "$db") / 1048576 )) MB," \
  "$(( $(stat -c %s "$db") / 1000000 )) bytes a record"
echo "history --limit 0 over 1000000: text $(runs=1 measure "$work/state-1000000" "$vtxflash" history --limit 0);" \
  "JSON $(runs=1 measure "$work/state-1000000" "$vtxflash" history --limit 0 --json)"
for kind in open closed; do
  every=1
  [ "$kind" = closed ] && every=1000000000
  "$fill" db "$work/$kind.db" 10000 "$every"
  echo "one $kind record: $(( $(stat -c %s "$work/$kind.db") / 10000 )) bytes"
  rm -f "$work/$kind.db"*
done
# The same million with ten of them open: a line that finishes what it cuts.
state=$work/state-few-open
mkdir -p "$state/vtxflash/backups"
"$fill" db "$state/vtxflash/history.db" 1000000 100000
echo "records 1000000 (10 open): version $(measure "$state" "$vtxflash" version "$loop");" \
  "list $(measure "$state" "$vtxflash" list)"
rm -rf "$state"

# The import: an older version's JSON history of 100,000 records, read once on first use.
state=$work/state-import
mkdir -p "$state/vtxflash"
"$fill" json "$state/vtxflash/history.json" 100000
size=$(du -m "$state/vtxflash/history.json" | cut -f1)
echo "import of a 100000-record JSON history (${size} MB): $(runs=1 measure "$state" "$vtxflash" history --limit 1)"
open=$(XDG_STATE_HOME=$state "$vtxflash" history --result open --limit 0 --json | grep -o '"id"' | wc -l)
echo "  open records after the import: $open (100 expected)"

# The record writes of an update of 15 sectors (its start, two marks a sector, its end), each a
# transaction synced to the disk, into an empty history and into one of 1,000,000 records.
for records in 0 1000000; do
  state=$work/state-$records
  for _ in $(seq "$runs"); do "$fill" marks "$state/vtxflash/history.db" 15; done | median >"$work/median"
  echo "record writes of one update (15 sectors) with $records records: $(cat "$work/median") ms"
done

# An update's record writes: the whole update, the same image both ways, with an empty history
# and with 1,000,000 records, and with the update alone (--no-record is refused only when the
# history cannot be written; here it skips the record).
for records in 0 1000000; do
  state=$work/state-$records
  total=0
  for _ in $(seq "$runs"); do
    "$emulator" make-image "$work/old.bin" --version 010000000001 >/dev/null 2>&1
    start=$(date +%s%N)
    XDG_STATE_HOME=$state VTXFLASH_SYSTEM_STATE_DIR=$state/system \
      "$vtxflash" update "$loop" "$image" --yes --no-backup >/dev/null 2>&1 || fail "update failed"
    end=$(date +%s%N)
    XDG_STATE_HOME=$state VTXFLASH_SYSTEM_STATE_DIR=$state/system \
      "$vtxflash" update "$loop" "$work/old.bin" --yes --no-backup >/dev/null 2>&1 || fail "update back failed"
    echo $(( (end - start) / 1000000 ))
  done | median > "$work/median"
  echo "update with $records records in the history: $(cat "$work/median") ms (median of $runs)"
done
