#!/usr/bin/env bash
# An encoder far faster than it declares: a source declaring 128 kbit/s writes
# as fast as loopback takes it while one player listens. Run once with the
# encoder rate cap off (maxEncoderRateFactor = 0) and once at the given factor;
# prints the node's CPU seconds over the window, the rate the source managed to
# write and the rate the player received.
#
#   bench/run-encoder-cap-bench.sh              # 20 s windows, factor 8
#   SECONDS_PER_RUN=10 FACTOR=4 bench/run-encoder-cap-bench.sh

source "$(dirname "$0")/common.sh"

SECONDS_PER_RUN=${SECONDS_PER_RUN:-20}
FACTOR=${FACTOR:-8}
WARMUP=3
PASSWORD=benchpass

need_commands curl:curl ss:iproute2
build_release

run_case() {
    local factor=$1 port node_pid src_pid path out src_out cpu_out
    port=$(free_port_pair)
    write_node_ini "$WORK/node-$factor.ini" "$port" "$PASSWORD"
    printf '[Server]\r\nmaxEncoderRateFactor = %s\r\n' "$factor" >>"$WORK/node-$factor.ini"
    start_bg "$WORK/node-$factor.out" "$WORK/node-$factor.err" env -C "$WORK" "$BUILD/velmoray" \
        -inifile "$WORK/node-$factor.ini"
    node_pid=$BG_PID
    if ! wait_for_port "$port" "$node_pid" || ! wait_for_port $((port + 1)) "$node_pid"; then
        log "velmoray did not start:"
        cat "$WORK/node-$factor.err" >&2
        return 1
    fi
    start_bg "$WORK/source-$factor.txt" "$WORK/source-$factor.err" "$TOOLS" source --port $((port + 1)) \
        --style ice --password "$PASSWORD" --mount /flood --name BenchFlood --content-type application/binary \
        --bitrate 128 --seconds $((SECONDS_PER_RUN + WARMUP + 4))
    src_pid=$BG_PID
    path=/stream/BenchFlood
    for ((i = 0; i < 50; i++)); do
        id=$(curl -s --max-time 5 "http://127.0.0.1:$port/admin?cmd=viewxml" |
            grep -o '<channel name="BenchFlood" id="[0-9A-F]\{32\}"' | grep -o '[0-9A-F]\{32\}' | head -1 || true)
        [ -n "$id" ] && { path=/stream/$id.raw; break; }
        sleep 0.2
    done
    # The node's CPU over a fixed window of its own: a player that falls too
    # far behind an unpaced channel may be dropped before its window ends.
    start_bg "$WORK/players-$factor.txt" "$WORK/players-$factor.err" "$TOOLS" players --port "$port" --path "$path" \
        --count 1 --seconds "$SECONDS_PER_RUN" --warmup "$WARMUP" --label "factor=$factor"
    local players_pid=$BG_PID
    sleep "$WARMUP"
    cpu_out=$("$TOOLS" cpu --seconds "$SECONDS_PER_RUN" --watch "$node_pid" --label "factor=$factor" 2>&1 || true)
    for ((i = 0; i < 100; i++)); do kill -0 "$players_pid" 2>/dev/null || break; sleep 0.1; done
    out="$(cat "$WORK/players-$factor.txt" 2>/dev/null || true)
$cpu_out"
    for ((i = 0; i < 200; i++)); do kill -0 "$src_pid" 2>/dev/null || break; sleep 0.1; done
    src_out=$(cat "$WORK/source-$factor.txt" 2>/dev/null || true)
    kill -TERM "$node_pid" 2>/dev/null || true
    echo "$out"
    echo "factor=$factor $src_out"
}

OFF=$(run_case 0)
ON=$(run_case "$FACTOR")

echo
echo "== Encoder rate cap benchmark: source declares 128 kbit/s (16,000 B/s), writes unpaced; ${SECONDS_PER_RUN}s window, 1 player =="
print_machine
for r in "$OFF" "$ON"; do
    p=$(grep -m1 'players=' <<<"$r" || true)
    w=$(grep -m1 ' watch ' <<<"$r" || true)
    s=$(grep -m1 'sent_bytes=' <<<"$r" || true)
    echo "$(cut -d' ' -f1 <<<"$p"): node cpu_s=$(field "$w" cpu_s) over $(field "$w" window_s) s;" \
        "source wrote $(field "$s" bytes_per_s) B/s; player received $(field "$p" bytes_per_s_per_player_avg) B/s" \
        "over its $(field "$p" window_s) s window (open at end: $(field "$p" open_at_end))"
done
