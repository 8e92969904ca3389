#!/bin/sh
# Builds and runs the image transfer benchmark; installs skopeo and lz4 for
# the comparisons when they are missing (the registry part runs without
# skopeo otherwise). With --other-build <build-dir>, that tree's programs
# are built too and its transfers run alternating with this build's.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if ! command -v skopeo >/dev/null 2>&1; then
    apt-get install -y skopeo >/dev/null 2>&1 || echo "skopeo could not be installed"
fi
if ! command -v lz4 >/dev/null 2>&1; then
    apt-get install -y lz4 >/dev/null 2>&1 || echo "lz4 could not be installed"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j3 --target ImageTransferBenchmark
previous=
for arg in "$@"; do
    if [ "$previous" = "--other-build" ]; then
        cmake --build "$arg" -j3 --target tesk-engine tesk-engine-server tesk-engine-runvz tesk-platform-guest \
            tesk-platform-arp
    fi
    previous=$arg
done
"$build/Benchmarks/ImageTransferBenchmark" "$@"
