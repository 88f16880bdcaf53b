#!/usr/bin/env bash
# The lockout probes (bench/lockout-probe.py) against one node (release
# build, default settings) on loopback: slow clients that reconnect, then a
# PUSH flood at a node broadcasting one channel, each for SECONDS while an
# admin client asks for the status report four times a second. Prints how
# many admin requests went unanswered within a second, the answer times, and
# what the flood made the node send to the address it named.
# Usage: bench/lockout-probe.sh [SECONDS] [VELMORAY_BINARY]
# A binary given is run instead of this tree's (to compare before and after).
source "$(dirname "$0")/common.sh"
seconds=${1:-90}
need_commands ffmpeg:ffmpeg python3:python3 ss:iproute2
build_release
binary=${2:-$BUILD/velmoray}

run_probe() {
    local mode=$1 port password ini node
    port=$(free_port_pair)
    password=probe-$$
    ini=$WORK/$mode.ini
    write_node_ini "$ini" "$port" "$password"
    start_bg "$WORK/$mode-node.out" "$WORK/$mode-node.err" "$binary" -inifile "$ini"
    node=$BG_PID
    wait_for_port "$port" "$node" || { log "the node did not start"; cat "$WORK/$mode-node.err" >&2; exit 1; }
    if [ "$mode" = push ]; then
        start_bg "$WORK/ffmpeg.out" "$WORK/ffmpeg.err" ffmpeg -nostdin -hide_banner -loglevel error -re \
            -f lavfi -i "sine=frequency=440:duration=$((seconds + 60))" -c:a libmp3lame -b:a 128k -f mp3 \
            -content_type audio/mpeg -legacy_icecast 1 -ice_name Pushed "icecast://source:$password@127.0.0.1:$port/pushed"
        for _ in $(seq 50); do
            curl -s --max-time 2 "http://127.0.0.1:$port/admin?cmd=viewxml" | grep -q 'name="Pushed"' && break
            sleep 0.2
        done
    fi
    log "probe $mode against $binary for $seconds s"
    python3 "$BENCH_DIR/lockout-probe.py" "$mode" "$port" "$node" "$seconds"
    kill -0 "$node" 2>/dev/null || { log "the node died"; cat "$WORK/$mode-node.err" >&2; exit 1; }
    kill -TERM "$node"
}

print_machine
run_probe slow
run_probe push
