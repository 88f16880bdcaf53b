#!/usr/bin/env bash
# Latency, source byte to player byte: a paced source of time-stamped blocks
# feeds node A and a throw-away Icecast 2.4 at the same moment; players read
# from Icecast, from A directly and through 1..3 relaying nodes
# (bench/relay-icecast-latency.py). Median and p90 of receive time minus send
# time per path. The nodes, Icecast and the Python side (source and players)
# run on separate cores; the load average is printed with the run.
# Usage: bench/run-relay-icecast-bench.sh [SECONDS]   (release build in build/release)
#   NODE_CPUS=0-3 ICE_CPUS=4-5 CLIENT_CPUS=8-9 bench/run-relay-icecast-bench.sh 30
source "$(dirname "$0")/common.sh"
seconds=${1:-20}
NODE_CPUS=${NODE_CPUS:-0-3}
ICE_CPUS=${ICE_CPUS:-4-5}
CLIENT_CPUS=${CLIENT_CPUS:-8-9}
need_commands icecast2:icecast2 setpriv:util-linux python3:python3 taskset:util-linux
binary=${VELMORAY_BINARY:-$REPO/build/release/velmoray}
[ -x "$binary" ] || { cmake -S "$REPO" -B "$REPO/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$REPO/build/release" --target velmoray >/dev/null; }
# The nodes are started by the Python side; this wrapper pins each to the node cores.
pinned=$WORK/velmoray-pinned
printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$NODE_CPUS" "$binary" >"$pinned"
chmod 755 "$pinned"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password=bench-ice-$$
start_icecast "$port" "$password"
taskset -pc "$ICE_CPUS" "$ICECAST_PID" >/dev/null
echo "$(icecast2 -v 2>&1 | head -1) on 127.0.0.1:$port; $binary"
echo "cores: nodes $NODE_CPUS, icecast $ICE_CPUS, source and players $CLIENT_CPUS (of $(nproc))"
taskset -c "$CLIENT_CPUS" python3 "$BENCH_DIR/relay-icecast-latency.py" "$pinned" "$port" "$password" --seconds "$seconds"
print_machine
