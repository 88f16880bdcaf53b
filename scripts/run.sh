#!/usr/bin/env bash
# Builds the node (release) and runs it in the foreground. Arguments go to velmoray.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target velmoray
exec build/release/velmoray "$@"
