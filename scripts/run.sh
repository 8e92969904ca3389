#!/usr/bin/env bash
# Sets up, builds and runs the main job.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh"
build="${TESK_BUILD_DIR:-$here/build}"
app="$build/Tesk Engine.app"
"$app/Contents/MacOS/tesk-engine" --version
"$app/Contents/MacOS/com.brenlow.tesk-engine.server" --version
"$app/Contents/Helpers/Tesk Engine Runner.app/Contents/MacOS/com.brenlow.tesk-engine.runvz" --version
