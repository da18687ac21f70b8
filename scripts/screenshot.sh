#!/usr/bin/env bash
# Takes the window's pictures in docs/ on a virtual X server (Xvfb), with two emulated bridges:
# the table, the question before an update, an update in progress, after its success, a failure
# and its dialog, and an update stopped by closing the window.
# Needs root (the emulator mounts FUSE).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target gui_screenshot
xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24" \
  env QT_QPA_PLATFORM=xcb build/default/tests/gui/gui_screenshot docs
