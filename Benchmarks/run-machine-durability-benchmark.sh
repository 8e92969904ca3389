#!/bin/sh
# What making machines durable costs the user: a clone, a machine made from
# an image and a pull from a loopback registry, each as one whole command of
# a build's own CLI against that build's server in a home of its own, beside
# the machine's floor for the same bytes (a plain copy, then a sync of it).
#
#   run-machine-durability-benchmark.sh prepare <work> <build> [<build> ...]
#       Makes a 2 GiB image (1 GiB of data, the rest holes) with this tree's
#       image transfer benchmark, starts docker-registry on loopback, and for
#       each build starts its server in a fresh home holding the image, a
#       stopped machine made from it, and pushes the image once.
#   run-machine-durability-benchmark.sh clone|create|pull <work> <build>
#       One step to time; each first removes what its previous run made.
#   run-machine-durability-benchmark.sh floor <work>
#       The machine's bundle copied with cp --reflink=never, then synced.
#   run-machine-durability-benchmark.sh finish <work> <build> [<build> ...]
#       Stops the servers and the registry.
#
# Time the steps with any timer of whole processes, alternating two builds'
# steps in one run so that both meet the same load; a step that fails exits
# non-zero, and its time is no figure. Run as root, prepare makes a user for
# the machines (machines never run as root) and every command runs with it
# as TESK_ENGINE_VIRTUAL_MACHINE_USER; finish removes it.
set -e

command=$1
work=$2
[ -n "$command" ] && [ -n "$work" ] || { echo "usage: $0 prepare|clone|create|pull|floor|finish <work> [<build> ...]" >&2; exit 2; }
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)

# The home of a build: one directory per build directory.
home_of() {
    echo "$work/home-$(printf %s "$(cd "$1" && pwd)" | cksum | cut -d' ' -f1)"
}

cli() {
    build=$1
    shift
    home=$(home_of "$build")
    if [ -f "$work/machine-user" ]; then
        TESK_ENGINE_VIRTUAL_MACHINE_USER=$(cat "$work/machine-user")
        export TESK_ENGINE_VIRTUAL_MACHINE_USER
    fi
    XDG_DATA_HOME=$home/data XDG_STATE_HOME=$home/state TESK_ENGINE_SOCK=$home/engine.sock \
        "$build/Tesk Engine.app/Contents/MacOS/tesk-engine" "$@"
}

remote() {
    echo "$(cat "$work/registry.address")/bench/machine:v1"
}

case $command in
prepare)
    mkdir -p "$work"
    if [ "$(id -u)" = 0 ] && [ ! -f "$work/machine-user" ]; then
        user="teskdur$$"
        useradd --system --no-create-home --user-group --shell /usr/sbin/nologin "$user"
        echo "$user" >"$work/machine-user"
        # The machine user walks into the homes below the work directory
        # (whose parents must let it pass: the server says so otherwise).
        chmod 0755 "$work"
    fi
    if [ ! -f "$work/image/disk.img" ]; then
        [ -x "$root/build/Benchmarks/ImageTransferBenchmark" ] ||
            cmake --build "$root/build" -j4 --target ImageTransferBenchmark >/dev/null
        "$root/build/Benchmarks/ImageTransferBenchmark" make-bundle "$work/image" 2
    fi
    if [ ! -f "$work/registry.pid" ]; then
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        mkdir -p "$work/registry/storage"
        cat >"$work/registry/config.yml" <<EOF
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
EOF
        /usr/bin/docker-registry serve "$work/registry/config.yml" >/dev/null 2>"$work/registry/log" &
        echo $! >"$work/registry.pid"
        echo "127.0.0.1:$port" >"$work/registry.address"
        for _ in $(seq 100); do
            python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
            sleep 0.1
        done
    fi
    for build in "$@"; do
        home=$(home_of "$build")
        mkdir -p -m 0755 "$home" "$home/data" "$home/data/tesk/image" "$home/data/tesk-platform" "$home/state"
        if [ -f "$work/machine-user" ]; then
            # The runner writes the platform's network state in its home.
            user=$(cat "$work/machine-user")
            chown -R "$user:$user" "$home/data/tesk-platform"
        fi
        cli "$build" server start >/dev/null
        for _ in $(seq 100); do
            cli "$build" server status >/dev/null 2>&1 && break
            sleep 0.1
        done
        if [ ! -d "$home/data/tesk/image/bench-image" ]; then
            cp -r --sparse=always "$work/image" "$home/data/tesk/image/bench-image"
            # A user's saved image is its own.
            [ ! -f "$work/machine-user" ] || chown -R "$user:$user" "$home/data/tesk/image/bench-image"
        fi
        if [ ! -d "$home/data/tesk/data/bench-src" ]; then
            cli "$build" vm run bench-src --image bench-image --detach >/dev/null
            cli "$build" vm stop bench-src >/dev/null
        fi
        cli "$build" image push --insecure bench-image "$(remote)" >/dev/null
        sync
    done
    ;;
clone)
    build=$1
    cli "$build" vm delete --force bench-copy >/dev/null 2>&1 || true
    cli "$build" vm clone bench-src bench-copy >/dev/null
    ;;
create)
    build=$1
    cli "$build" vm delete --force bench-new >/dev/null 2>&1 || true
    cli "$build" vm run bench-new --image bench-image --detach >/dev/null
    ;;
pull)
    build=$1
    cli "$build" image delete bench-pulled:v1 >/dev/null 2>&1 || true
    cli "$build" image pull --insecure "$(remote)" bench-pulled >/dev/null
    ;;
floor)
    rm -rf "$work/floor"
    cp -r --reflink=never --sparse=always "$work/image" "$work/floor"
    sync "$work/floor"/* "$work/floor" "$work"
    ;;
finish)
    for build in "$@"; do
        cli "$build" vm delete --force bench-new bench-copy bench-src >/dev/null 2>&1 || true
        cli "$build" server stop >/dev/null 2>&1 || true
    done
    if [ -f "$work/registry.pid" ]; then
        kill "$(cat "$work/registry.pid")" 2>/dev/null || true
        rm -f "$work/registry.pid"
    fi
    if [ -f "$work/machine-user" ]; then
        userdel "$(cat "$work/machine-user")" 2>/dev/null || true
        rm -f "$work/machine-user"
    fi
    ;;
*)
    echo "unknown step: $command" >&2
    exit 2
    ;;
esac
