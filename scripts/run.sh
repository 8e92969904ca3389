#!/usr/bin/env bash
# Sets up, builds and runs the main job: a new user's first session with
# tesk-engine. It starts the engine server with `tesk-engine server start` on
# a data home of its own, starts a registry on loopback, and walks an image
# through import, push, delete, pull, list and export, printing what the user
# sees. Everything it started is stopped at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh"
build="${TESK_BUILD_DIR:-$here/build}"
cli="$build/Tesk Engine.app/Contents/MacOS/tesk-engine"
python=/usr/bin/python3

work="$(mktemp -d /tmp/tesk-main.XXXXXX)"
export XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
unset TESK_ENGINE_SOCK TESK_ENGINE_LOG_FILE TESK_ENGINE_LOG_LEVEL
# Progress is rewritten in place on a terminal; plain lines when captured.
[ -t 1 ] || export CI=true

registry_pid=""
cleanup() {
  set +e
  if [ -n "$registry_pid" ]; then kill "$registry_pid" 2>/dev/null; wait "$registry_pid" 2>/dev/null; fi
  "$cli" server stop >/dev/null 2>&1
  cd /
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n$ %s\n' "$*"; }
run() { say "tesk-engine $*"; "$cli" "$@"; }

# A registry on a free loopback port.
port="$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$work/registry"
cat > "$work/registry/config.yml" <<YML
version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $work/registry/storage
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
YML
/usr/bin/docker-registry serve "$work/registry/config.yml" >"$work/registry/log" 2>&1 &
registry_pid=$!
"$python" - "$port" <<'PY'
import socket, sys, time
deadline = time.time() + 20
while time.time() < deadline:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit("registry did not start")
PY
remote="127.0.0.1:$port/tesk/macos-base:v1"

# An image as an older store kept it: configuration, disks, no archive.
image="$work/downloads/macos-base"
mkdir -p "$image"
cat > "$image/config.json" <<'JSON'
{"UID":"0F7E4A5C-2B1D-4C3E-9A8B-7D6C5E4F3A2B","hardwareModel":"aGFyZHdhcmUtbW9kZWw=","machineIdentifier":"bWFjaGluZS1pZGVudGlmaWVy","installed":true,"diskSizeGB":40,"cpuCount":2,"memorySizeMB":4096,"memorySize":4294967296,"restoreImage":"default","graphicalConsole":true,"serialConsole":false,"displayWidth":1920,"displayHeight":1080,"displayDPI":96}
JSON
"$python" - "$image" <<'PY'
import os, random, sys
random.seed(7)
with open(os.path.join(sys.argv[1], "disk.img"), "wb") as f:
    for _ in range(64):
        f.write(bytes(random.getrandbits(8) for _ in range(4096)) + bytes(256 * 1024 - 4096))
    f.truncate(40 * 1024 * 1024)
with open(os.path.join(sys.argv[1], "disk-aux.img"), "wb") as f:
    f.write(b"aux" * 20000)
PY

cd "$work"
run --version
run server status
run server start
for _ in $(seq 1 200); do "$cli" server status >/dev/null 2>&1 && break; sleep 0.05; done
run server status
run info
run image list -o json
run image import "$image"
run image list
run image push --insecure macos-base "$remote"
run image delete macos-base
run image pull --insecure "$remote"
run image pull --insecure "$remote"
run image list
run image list -o json
run image export "$remote"
say "ls 127.0.0.1-$port/tesk/macos-base-v1"
ls "127.0.0.1-$port/tesk/macos-base-v1"
run image delete "$remote"
run image list -o json
run server stop
run server status
say "tesk-engine image list   # with the server stopped"
"$cli" image list || echo "(exit status $?)"
