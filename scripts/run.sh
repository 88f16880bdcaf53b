#!/usr/bin/env bash
# Builds the node (release) and runs it in the foreground. Arguments go to velmoray.
# The node runs in the directory it was started from, so its settings file
# (velmoray.ini unless -inifile names another) is kept there.
set -euo pipefail
started_in=$PWD
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
scripts/install-deps.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target velmoray >/dev/null
cd "$started_in"
exec "$repo/build/release/velmoray" "$@"
