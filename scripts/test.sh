#!/usr/bin/env bash
# Builds the node and its tests with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORAY_TESTS=ON -DVELMORAY_SANITIZE=ON >/dev/null
cmake --build build/test
cd build/test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --output-on-failure -j "$(nproc)"
