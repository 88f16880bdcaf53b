#!/usr/bin/env bash
# Relay latency through 0..3 relaying nodes beside a direct listener of a
# throw-away Icecast 2.4 fed by the same source (bench/relay-icecast-latency.py).
# Usage: bench/run-relay-icecast-bench.sh [SECONDS]   (release build in build/release)
source "$(dirname "$0")/common.sh"
seconds=${1:-20}
need_commands icecast2:icecast2 setpriv:util-linux python3:python3
binary=${VELMORAY_BINARY:-$REPO/build/release/velmoray}
[ -x "$binary" ] || { cmake -S "$REPO" -B "$REPO/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$REPO/build/release" --target velmoray >/dev/null; }
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password=bench-ice-$$
start_icecast "$port" "$password"
echo "$(icecast2 -v 2>&1 | head -1) on 127.0.0.1:$port; $binary"
python3 "$BENCH_DIR/relay-icecast-latency.py" "$binary" "$port" "$password" --seconds "$seconds"
