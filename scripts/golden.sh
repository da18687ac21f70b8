#!/usr/bin/env bash
# Records the golden traces in tests/golden anew: each step of each scenario of
# tests/e2e/golden_test.cpp runs against vtx-emulator with --trace. Run it when a change of what
# the tools send to a bridge is meant (another command, packet order or resend); the test command
# replays the traces strictly, so such a change fails until they are recorded again. Review the
# difference (vtxflash trace show) before committing them. Needs root (the emulator mounts FUSE).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target golden_tests vtxflash vtx-emulator
mkdir -p tests/golden
VTXFLASH_GOLDEN_RECORD="$PWD/tests/golden" build/default/tests/e2e/golden_tests
ls -l tests/golden
