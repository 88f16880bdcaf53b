#!/usr/bin/env bash
# Builds the node and its tests with ThreadSanitizer and runs every test.
# Fails on any test failure or data race report.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAY_TESTS=ON -DVELMORAY_TSAN=ON >/dev/null
cmake --build build/tsan
cd build/tsan
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../../scripts/tsan.supp"
ctest --output-on-failure -j "$(nproc)"
