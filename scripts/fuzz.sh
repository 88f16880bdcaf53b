#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (corpora are kept in fuzz-corpus/, seeds in fuzz/seeds/)
# Extra libFuzzer flags may be given in FUZZ_FLAGS (for example FUZZ_FLAGS=-jobs=4).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
scripts/install-deps.sh test
CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAY_FUZZ=ON >/dev/null
# Quiet when it builds; the compiler's words when it does not.
cmake --build build/fuzz >build/fuzz/build.log 2>&1 || { tail -n 40 build/fuzz/build.log; echo "the fuzz targets did not build"; exit 1; }
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in fuzz/fuzz_*.cpp; do [ -e "$f" ] && targets+=("$(basename "$f" .cpp)"); done
fi
# A small quarantine keeps the resident size modest; use-after-free of a recent
# allocation is still caught.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=10}
for t in "${targets[@]}"; do
    mkdir -p "fuzz-corpus/$t"
    seeds=()
    [ -d "fuzz/seeds/$t" ] && seeds=("fuzz/seeds/$t")
    # Stream readers need room for a header and a few packets; the text formats
    # show every rule within 2 KB, and strings are cut at 255 characters anyway.
    # Runs cost in proportion to the input, so larger limits only slow the search.
    case "$t" in
        fuzz_readers) max_len=16384 ;;
        fuzz_fixedstring) max_len=1024 ;;
        fuzz_packet) max_len=8192 ;;  # a few packets of up to 2023 bytes each
        *) max_len=2048 ;;
    esac
    echo "fuzzing $t for ${seconds}s"
    # shellcheck disable=SC2086
    "build/fuzz/fuzz/$t" -max_total_time="$seconds" -max_len=$max_len -rss_limit_mb=1024 -timeout=10 \
        -print_final_stats=1 ${FUZZ_FLAGS:-} "fuzz-corpus/$t" "${seeds[@]}" 2>&1 |
        grep -E '^#[0-9]+ *DONE|^stat::|ERROR|SUMMARY|Test unit written' || true
    [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz target $t failed"; exit 1; }
done
