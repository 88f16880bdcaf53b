#!/usr/bin/env bash
# The churn soak: one node (release build) on loopback with a steady 128 kbit/s
# MP3 channel from ffmpeg, then MINUTES of players of every kind joining and
# leaving, short-lived encoders, admin requests and one long-lived player
# (bench/soak.py), sampling the node's memory, threads, descriptors and slots
# every 10 s; it prints the drift and the long player's rate.
# Usage: bench/soak.sh MINUTES
source "$(dirname "$0")/common.sh"
minutes=${1:?usage: bench/soak.sh MINUTES}
need_commands ffmpeg:ffmpeg python3:python3 curl:curl ss:iproute2
build_release

port=$(free_port_pair)
password=soak-$$
write_node_ini "$WORK/velmoray.ini" "$port" "$password"
start_bg "$WORK/node.out" "$WORK/node.err" "$BUILD/velmoray" -inifile "$WORK/velmoray.ini"
node=$BG_PID
wait_for_port "$port" "$node" || { log "the node did not start"; cat "$WORK/node.err" >&2; exit 1; }

seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 120 }')
start_bg "$WORK/ffmpeg.out" "$WORK/ffmpeg.err" ffmpeg -nostdin -hide_banner -loglevel error -re \
    -f lavfi -i "sine=frequency=440:duration=$seconds" -c:a libmp3lame -b:a 128k -f mp3 \
    -content_type audio/mpeg -legacy_icecast 1 -ice_name Steady "icecast://source:$password@127.0.0.1:$port/steady"

print_machine
python3 "$BENCH_DIR/soak.py" "$port" "$node" "$password" "$minutes"
kill -0 "$node" 2>/dev/null && log "the node is still running" || { log "the node died"; cat "$WORK/node.err" >&2; exit 1; }
