#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need; does nothing when they
# are all present. Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  libcli11-dev libfmt-dev nlohmann-json3-dev
  libsqlite3-dev libarchive-dev libssl-dev libfuse3-dev fuse3 libudev-dev udev util-linux acl sudo fdisk passwd procps
  libsystemd-dev systemd dbus-daemon python3-dbusmock dbus polkitd udisks2
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-l10n-tools qt6-translations-l10n xvfb xauth
  dpkg-dev man-db desktop-file-utils appstream
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
