#!/usr/bin/env bash
# Sets up, builds and runs the main job: a new user's first session with a
# machine. On a data home of its own it starts the engine server with
# `tesk-engine server start`, makes a machine from a restore image of the
# simulated platform, lists it until its IP address shows, stops it, starts
# it again, stops and deletes it, printing each command and what it shows.
# Run as root, the machines run as a user made for the job. Everything it
# started or made is stopped and removed at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh"
build="${TESK_BUILD_DIR:-$here/build}"
cli="$build/Tesk Engine.app/Contents/MacOS/tesk-engine"

work="$(mktemp -d /tmp/tesk-main.XXXXXX)"
export XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
unset TESK_ENGINE_SOCK TESK_ENGINE_LOG_FILE TESK_ENGINE_LOG_LEVEL TESK_ENGINE_VIRTUAL_MACHINE_USER
# Progress is rewritten in place on a terminal; plain lines when captured.
[ -t 1 ] || export CI=true

machine_user=""
cleanup() {
  set +e
  "$cli" vm stop demo >/dev/null 2>&1
  "$cli" server stop >/dev/null 2>&1
  cd /
  rm -rf "$work"
  if [ -n "$machine_user" ]; then userdel "$machine_user" >/dev/null 2>&1; fi
}
trap cleanup EXIT

# Machines never run as root: the server hands them to a user of their own.
if [ "$(id -u)" = 0 ]; then
  machine_user="teskjob$$"
  useradd --system --no-create-home --user-group --shell /usr/sbin/nologin "$machine_user"
  export TESK_ENGINE_VIRTUAL_MACHINE_USER="$machine_user"
  chmod 0755 "$work"
  mkdir -p -m 0755 "$XDG_DATA_HOME"
fi

say() { printf '\n$ %s\n' "$*"; }
run() { say "tesk-engine $*"; "$cli" "$@"; }

# A restore image of the simulated platform, as a download would leave it.
mkdir -p "$work/downloads"
restore="$work/downloads/UniversalMac_14.1_23B74_Restore.ipsw"
"$build/make-restore-image" --os-version 14.1 --build-version 23B74 --install-time-ms 1500 "$restore" >/dev/null

# IP addresses show once the simulated DHCP server has leased one.
list_until_ip() {
  for _ in $(seq 1 100); do
    if "$cli" vm list -o json | /usr/bin/python3 -c \
        'import json, sys; sys.exit(0 if any(m.get("ip") for m in json.load(sys.stdin)) else 1)'; then
      break
    fi
    sleep 0.1
  done
  run vm list
}

cd "$work"
run server start
for _ in $(seq 1 200); do "$cli" server status >/dev/null 2>&1 && break; sleep 0.05; done
run vm list
run vm run demo --ipsw "$restore" --disk-size 20 --detach
list_until_ip
run vm stop demo
run vm list
run vm start demo --detach
list_until_ip
run vm stop demo
run vm delete demo
run vm list
run server stop
