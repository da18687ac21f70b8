#!/usr/bin/env bash
# Starts systemd-udevd as a daemon when none runs, so that new disks (the emulator's loop device)
# are announced and probed by a real udev. Harmless where it cannot start: the tools read the
# device list from sysfs through libudev either way.
set -u
pgrep -x systemd-udevd >/dev/null 2>&1 && exit 0
for udevd in /lib/systemd/systemd-udevd /usr/lib/systemd/systemd-udevd; do
  if [ -x "$udevd" ]; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" "$udevd" --daemon >/dev/null 2>&1 || echo "note: systemd-udevd did not start; continuing without it" >&2
    exit 0
  fi
done
exit 0
