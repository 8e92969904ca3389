#!/usr/bin/env bash
# Sets up the machine and builds everything into build/ (or $TESK_BUILD_DIR).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
build="${TESK_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_WERROR="${TESK_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$(nproc)"
