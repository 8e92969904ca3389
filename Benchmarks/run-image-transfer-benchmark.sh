#!/bin/sh
# Builds and runs the image transfer benchmark; installs skopeo for the
# comparison when it is missing (the benchmark runs without it otherwise).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if ! command -v skopeo >/dev/null 2>&1; then
    apt-get install -y skopeo >/dev/null 2>&1 || echo "skopeo could not be installed"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j3 --target ImageTransferBenchmark
"$build/Benchmarks/ImageTransferBenchmark" "$@"
