#!/usr/bin/env bash
# Takes docs/vtxflash-gui.png: the window on a virtual X server (Xvfb), after an update of an
# emulated bridge and a version read. Needs root (the emulator mounts FUSE).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target gui_screenshot
xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24" \
  env QT_QPA_PLATFORM=xcb build/default/tests/gui/gui_screenshot docs/vtxflash-gui.png
echo "saved docs/vtxflash-gui.png"
