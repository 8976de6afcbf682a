#!/bin/sh
# Installs what is missing, builds the demo and runs it against the embedded reference server.
set -eu
cd "$(dirname "$0")/.."
sh tools/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target quorvel-demo
./build/examples/quorvel-demo "$@"
