#!/usr/bin/env bash
# The main job: a firmware update of an emulated VTX7740 bridge behind a real loop block device.
# Installs and builds what is missing, makes a sample image with a new version, starts
# vtx-emulator, shows the version, updates, shows the new version and the verify result, and
# stops the emulator, leaving nothing mounted or attached. Needs root (FUSE, loop devices).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/udevd.sh
cmake --preset default >/dev/null
# Only the two programs the demo runs; quiet when it builds, the build's own words when not.
mkdir -p build
cmake --build --preset default -j "$(nproc)" --target vtxflash vtx-emulator \
  >build/demo-build.log 2>&1 || {
  tail -40 build/demo-build.log >&2
  echo "The build failed; its whole output is in build/demo-build.log." >&2
  exit 1
}

bin=build/default/src
work=build/demo
rm -rf "$work"
mkdir -p "$work/mnt"
export XDG_STATE_HOME="$PWD/$work/state"

"$bin/emulator-server/vtx-emulator" make-image "$work/firmware-new.bin" --version 020100000007
"$bin/emulator-server/vtx-emulator" serve "$work/mnt" --loop --flash "$work/flash.bin" \
  --version 010000000001 >"$work/emulator.out" 2>"$work/emulator.err" &
emulator=$!
stop_emulator() {
  if kill -0 "$emulator" 2>/dev/null; then
    kill -TERM "$emulator"
    wait "$emulator" || true
  fi
}
trap stop_emulator EXIT
for _ in $(seq 100); do
  grep -q '^ready' "$work/emulator.out" 2>/dev/null && break
  kill -0 "$emulator" 2>/dev/null || { cat "$work/emulator.err" >&2; exit 1; }
  sleep 0.1
done
device=$(sed -n 's/^loop //p' "$work/emulator.out")
if [ -z "$device" ]; then
  echo "No loop device could be attached; using the emulator's FUSE file instead." >&2
  device="$work/mnt/disk"
fi

echo "== Emulated bridge on $device"
echo "== Firmware version before: $("$bin/cli/vtxflash" version "$device")"
echo "== Updating with $work/firmware-new.bin"
"$bin/cli/vtxflash" update "$device" "$work/firmware-new.bin" --yes
echo "== Firmware version after:  $("$bin/cli/vtxflash" version "$device")"
echo "== Verify:"
"$bin/cli/vtxflash" verify "$device" "$work/firmware-new.bin"

stop_emulator
trap - EXIT
echo "== Emulator stopped:"
grep -E '^(summary|violation)' "$work/emulator.out"
if mount | grep -q "$PWD/$work/mnt"; then
  echo "the emulator's mount is still there" >&2
  exit 1
fi
