#!/usr/bin/env bash
# Executions per CPU second of one fuzz target over a copy of a corpus: a fixed
# number of runs from a fixed seed, timed in CPU seconds so that a busy machine
# changes the figure less than wall-clock exec/s would. Compare two builds on
# the same corpus. Build first (scripts/fuzz.sh 1 TARGET builds them all).
# Usage: fuzz/speed.sh TARGET CORPUS_DIR [RUNS] [BUILD_DIR]
set -euo pipefail
target=$1 corpus=$2 runs=${3:-50000} build=${4:-build/fuzz}
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$corpus" "$work/corpus"
case "$target" in fuzz_readers) max_len=16384 ;; fuzz_fixedstring) max_len=1024 ;; *) max_len=2048 ;; esac
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=10}
/usr/bin/time -f "%U %S %M" -o "$work/time" "$build/fuzz/$target" -runs="$runs" -seed=7 -max_len=$max_len \
    -rss_limit_mb=1024 "$work/corpus" >"$work/log" 2>&1
read -r user sys rss <"$work/time"
first=$(grep -m1 INITED "$work/log" | grep -o 'cov: [0-9]* ft: [0-9]*' || true)
last=$(grep DONE "$work/log" | grep -o 'cov: [0-9]* ft: [0-9]*' || true)
awk -v t="$target" -v r="$runs" -v u="$user" -v s="$sys" -v m="$rss" -v a="$first" -v b="$last" 'BEGIN {
    printf "%s runs=%d cpu_s=%.2f exec_per_cpu_s=%.0f start[%s] end[%s] peak_rss_kib=%d\n", t, r, u + s, r / (u + s), a, b, m }'
