#!/usr/bin/env bash
# The main job: builds the tools (installing what is missing).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
