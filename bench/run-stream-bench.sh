#!/usr/bin/env bash
# Stream delivery benchmark, all on loopback, in one run:
#   1. fan-out: one 128 kbit/s MP3 channel from a paced source (ffmpeg -re) to
#      30 players for 60 s: the node's CPU seconds beside Icecast 2.4 serving
#      the same source to 30 listeners at the same time; the node's peak memory;
#   2. time to first byte: 20 joins to the live channel, median, beside Icecast;
#   3. unpaced: a RAW channel fed as fast as a local source writes, delivered to
#      8 players: bytes per second per player beside the loopback rate of one
#      TCP connection.
# Prints every figure and ratio.
#
#   bench/run-stream-bench.sh
#   FANOUT_SECONDS=20 RAW_SECONDS=10 bench/run-stream-bench.sh   # a shorter look
#   VELMORAY_BENCH_KEEP=1 VELMORAY_BENCH_LOG=1 ...                # keep logs, node logging on
#   NODE_CPUS=0-2 CLIENT_CPUS=8-13 bench/run-stream-bench.sh      # the node on 3 cores, the clients on others

source "$(dirname "$0")/common.sh"

FANOUT_SECONDS=${FANOUT_SECONDS:-60}
FANOUT_PLAYERS=${FANOUT_PLAYERS:-30}
TTFB_JOINS=${TTFB_JOINS:-20}
RAW_PLAYERS=${RAW_PLAYERS:-8}
RAW_SECONDS=${RAW_SECONDS:-15}
LOOPBACK_SECONDS=${LOOPBACK_SECONDS:-5}
WARMUP=3
SETTLE_SECONDS=${SETTLE_SECONDS:-2}
BASELINE_SECONDS=${BASELINE_SECONDS:-10}
PASSWORD=benchpass
# Unset: nothing is pinned. Set: the node runs on NODE_CPUS (taskset), the
# players, sources and the loopback reference on CLIENT_CPUS.
NODE_CPUS=${NODE_CPUS:-}
CLIENT_CPUS=${CLIENT_CPUS:-}
NODE_PIN=()
[ -n "$NODE_CPUS" ] && NODE_PIN=(taskset -c "$NODE_CPUS")
CLIENT_PIN=()
[ -n "$CLIENT_CPUS" ] && CLIENT_PIN=(taskset -c "$CLIENT_CPUS")

need_commands icecast2:icecast2 ffmpeg:ffmpeg curl:curl ss:iproute2 setpriv:util-linux
build_release

# ---- the source file: 128 kbit/s CBR MP3, long enough for fan-out and joins ----
AUDIO_SECONDS=$((FANOUT_SECONDS + WARMUP + 60))
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi \
    -i "anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:duration=$AUDIO_SECONDS" \
    -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 "$WORK/source.mp3"

# ---- servers --------------------------------------------------------------------
NODE_PORT=$(free_port_pair)
write_node_ini "$WORK/node.ini" "$NODE_PORT" "$PASSWORD"
# env -C: the node's working folder is the temporary one, and env execs it, so
# the id recorded is the node's.
start_bg "$WORK/node.out" "$WORK/node.err" "${NODE_PIN[@]}" env -C "$WORK" "$BUILD/velmoray" -inifile "$WORK/node.ini"
NODE_PID=$BG_PID
if ! wait_for_port "$NODE_PORT" "$NODE_PID" || ! wait_for_port $((NODE_PORT + 1)) "$NODE_PID"; then
    log "velmoray did not start:"
    cat "$WORK/node.err" >&2
    exit 1
fi
ICE_PORT=$(free_port_pair)
start_icecast "$ICE_PORT" "$PASSWORD"

NODE_BASE=http://127.0.0.1:$NODE_PORT
ICE_BASE=http://127.0.0.1:$ICE_PORT

# The node's channel identifier from its XML report; without a report the
# stream path names the channel instead (a path that is not an identifier is
# taken as the channel name).
channel_path() {
    local name=$1 ext=$2 id=""
    for ((i = 0; i < 50; i++)); do
        if [ "$(http_code "$NODE_BASE/admin?cmd=viewxml")" = 200 ]; then
            id=$(curl -s --max-time 5 "$NODE_BASE/admin?cmd=viewxml" |
                grep -o "<channel name=\"$name\" id=\"[0-9A-F]\{32\}\"" | grep -o '[0-9A-F]\{32\}' | head -1 || true)
            [ -n "$id" ] && break
        fi
        sleep 0.2
    done
    if [ -n "$id" ]; then echo "/stream/$id.$ext"; else echo "/stream/$name"; fi
}

# Waits until a stream path delivers body bytes; prints the last HTTP status.
wait_for_stream() {
    local url=$1 code="" size=0
    for ((i = 0; i < 30; i++)); do
        read -r code size < <(curl -s --max-time 2 -o /dev/null -w '%{http_code} %{size_download}\n' "$url" || true)
        if [ "${code:-000}" = 200 ] && [ "${size:-0}" -gt 0 ]; then
            echo 200
            return 0
        fi
        sleep 0.5
    done
    echo "${code:-000}"
    return 1
}

# ---- paced MP3 source into both servers ------------------------------------------
# exec: the background job is ffmpeg itself, so stopping its id stops it.
mp3_source() {
    exec ffmpeg -hide_banner -loglevel warning -nostdin -re -i "$WORK/source.mp3" -c copy -f mp3 \
        -content_type audio/mpeg -ice_name BenchTone "$@"
}
start_bg "$WORK/ffmpeg-node.out" "$WORK/ffmpeg-node.err" mp3_source -legacy_icecast 1 \
    "icecast://source:$PASSWORD@127.0.0.1:$((NODE_PORT + 1))/bench"
NODE_SRC_PID=$BG_PID
start_bg "$WORK/ffmpeg-ice.out" "$WORK/ffmpeg-ice.err" mp3_source \
    "icecast://source:$PASSWORD@127.0.0.1:$ICE_PORT/bench.mp3"
ICE_SRC_PID=$BG_PID
sleep 1
NODE_MP3_PATH=$(channel_path BenchTone mp3)
NODE_MP3_STATUS=$(wait_for_stream "$NODE_BASE$NODE_MP3_PATH" || true)
ICE_MP3_STATUS=$(wait_for_stream "$ICE_BASE/bench.mp3" || true)
log "node channel at $NODE_MP3_PATH (HTTP $NODE_MP3_STATUS), icecast at /bench.mp3 (HTTP $ICE_MP3_STATUS)"
[ "$ICE_MP3_STATUS" = 200 ] || { log "icecast does not serve the source"; cat "$WORK/ffmpeg-ice.err" >&2; exit 1; }

# ---- 0. the cost of the source alone, for scale -----------------------------------------
log "baseline: both servers with their source and no player, ${BASELINE_SECONDS}s"
BASELINE=$("$TOOLS" cpu --seconds "$BASELINE_SECONDS" --watch "$NODE_PID" --watch "$ICECAST_PID" --label baseline)
BASE_NODE=$(field "$(grep "pid=$NODE_PID " <<<"$BASELINE")" cpu_s)
BASE_ICE=$(field "$(grep "pid=$ICECAST_PID " <<<"$BASELINE")" cpu_s)

# ---- 1. fan-out, both servers at once ----------------------------------------------
FANOUT_NODE="" FANOUT_ICE=""
log "fan-out: $FANOUT_PLAYERS players each, ${FANOUT_SECONDS}s"
if [ "$NODE_MP3_STATUS" = 200 ]; then
    "$TOOLS" players --port "$NODE_PORT" --path "$NODE_MP3_PATH" --count "$FANOUT_PLAYERS" --seconds "$FANOUT_SECONDS" \
        --warmup "$WARMUP" --watch "$NODE_PID" --label node >"$WORK/fanout-node.txt" 2>&1 &
    FANOUT_NODE_JOB=$!
    STARTED_PIDS+=("$FANOUT_NODE_JOB")
fi
"$TOOLS" players --port "$ICE_PORT" --path /bench.mp3 --count "$FANOUT_PLAYERS" --seconds "$FANOUT_SECONDS" \
    --warmup "$WARMUP" --watch "$ICECAST_PID" --label icecast >"$WORK/fanout-ice.txt" 2>&1 || true
[ -n "${FANOUT_NODE_JOB:-}" ] && { wait "$FANOUT_NODE_JOB" || true; }
[ -f "$WORK/fanout-node.txt" ] && FANOUT_NODE=$(cat "$WORK/fanout-node.txt")
FANOUT_ICE=$(cat "$WORK/fanout-ice.txt")

# ---- 2. time to first byte ------------------------------------------------------------
# The fan-out's players have just hung up; the servers get a moment to notice
# and free their connections before the joins start.
sleep "$SETTLE_SECONDS"
log "time to first byte: $TTFB_JOINS joins each"
TTFB_NODE="" TTFB_ICE=""
if [ "$NODE_MP3_STATUS" = 200 ]; then
    TTFB_NODE=$("$TOOLS" ttfb --port "$NODE_PORT" --path "$NODE_MP3_PATH" --count "$TTFB_JOINS" --label node 2>&1 || true)
fi
TTFB_ICE=$("$TOOLS" ttfb --port "$ICE_PORT" --path /bench.mp3 --count "$TTFB_JOINS" --label icecast 2>&1 || true)

# The paced sources are done with.
kill -TERM "$NODE_SRC_PID" "$ICE_SRC_PID" 2>/dev/null || true

# ---- 3. unpaced RAW channel ----------------------------------------------------------
log "unpaced: RAW source, $RAW_PLAYERS players, ${RAW_SECONDS}s"
RAW_SRC_SECONDS=$((RAW_SECONDS + WARMUP + 12))
start_bg "$WORK/raw-source.txt" "$WORK/raw-source.err" "${CLIENT_PIN[@]}" "$TOOLS" source --port $((NODE_PORT + 1)) \
    --style ice --password "$PASSWORD" --mount /raw --name BenchRaw --content-type application/binary \
    --seconds "$RAW_SRC_SECONDS"
RAW_SRC_PID=$BG_PID
sleep 1
NODE_RAW_PATH=$(channel_path BenchRaw raw)
NODE_RAW_STATUS=$(wait_for_stream "$NODE_BASE$NODE_RAW_PATH" || true)
RAW_PLAYERS_OUT=""
if [ "$NODE_RAW_STATUS" = 200 ]; then
    # One client process per player: a single epoll thread receiving every
    # player's bytes tops out at a few GB/s in all, which at 8 unpaced players
    # would measure the client, not the node. The first also watches the node.
    RAW_JOBS=()
    for ((i = 0; i < RAW_PLAYERS; i++)); do
        watch=()
        [ "$i" = 0 ] && watch=(--watch "$NODE_PID")
        "${CLIENT_PIN[@]}" "$TOOLS" players --port "$NODE_PORT" --path "$NODE_RAW_PATH" --count 1 --seconds "$RAW_SECONDS" \
            --warmup 2 "${watch[@]}" --label "raw$i" >"$WORK/raw-player-$i.txt" 2>&1 &
        RAW_JOBS+=("$!")
        STARTED_PIDS+=("$!")
    done
    for job in "${RAW_JOBS[@]}"; do wait "$job" || true; done
    RAW_PLAYERS_OUT=$(cat "$WORK"/raw-player-*.txt)
fi
# The source ends by itself; the loopback reference runs with nothing else going.
for ((i = 0; i < 300; i++)); do kill -0 "$RAW_SRC_PID" 2>/dev/null || break; sleep 0.1; done
RAW_SOURCE_OUT=$(cat "$WORK/raw-source.txt" 2>/dev/null || true)
LOOPBACK_OUT=$("${CLIENT_PIN[@]}" "$TOOLS" loopback --seconds "$LOOPBACK_SECONDS")

# ---- report -----------------------------------------------------------------------------
line_of() { grep -m1 "$2" <<<"$1" || true; }
verdict() { awk -v r="$1" -v g="$2" -v op="$3" 'BEGIN {
    if (r == "n/a" || r == "") { print "not measured"; exit }
    ok = (op == "le") ? (r + 0 <= g + 0) : (r + 0 >= g + 0); print ok ? "goal met" : "goal missed" }'; }

echo
echo "== Stream delivery benchmark =="
print_machine
echo "cores: node ${NODE_CPUS:-not pinned}, players and sources ${CLIENT_CPUS:-not pinned} (of $(nproc))"
echo "icecast2: $(icecast2 -v 2>&1 | head -1); source: ffmpeg -re, 128 kbit/s CBR MP3; node channel $NODE_MP3_PATH"
echo
echo "-- 1. fan-out: $FANOUT_PLAYERS players, ${FANOUT_SECONDS}s, both servers fed and loaded at the same time"
if [ -n "$FANOUT_NODE" ]; then
    n_players=$(line_of "$FANOUT_NODE" "players=")
    n_watch=$(line_of "$FANOUT_NODE" " watch ")
    NODE_CPU=$(field "$n_watch" cpu_s)
    echo "node:    cpu_s=$NODE_CPU  peak_rss_kib(VmHWM)=$(field "$n_watch" vmhwm_kib)  rss_now_kib=$(field "$n_watch" vmrss_kib)"
    echo "         players served=$(field "$n_players" served)/$FANOUT_PLAYERS open_at_end=$(field "$n_players" open_at_end) bytes/s per player avg=$(field "$n_players" bytes_per_s_per_player_avg) min=$(field "$n_players" min) max=$(field "$n_players" max)"
else
    NODE_CPU=""
    echo "node:    NOT MEASURED: the node's stream path answered HTTP $NODE_MP3_STATUS (no MP3 delivery to players)"
fi
i_players=$(line_of "$FANOUT_ICE" "players=")
i_watch=$(line_of "$FANOUT_ICE" " watch ")
ICE_CPU=$(field "$i_watch" cpu_s)
echo "icecast: cpu_s=$ICE_CPU  peak_rss_kib(VmHWM)=$(field "$i_watch" vmhwm_kib)"
echo "         players served=$(field "$i_players" served)/$FANOUT_PLAYERS open_at_end=$(field "$i_players" open_at_end) bytes/s per player avg=$(field "$i_players" bytes_per_s_per_player_avg) min=$(field "$i_players" min) max=$(field "$i_players" max)"
r=$(ratio "$NODE_CPU" "$ICE_CPU")
echo "CPU ratio node/icecast: $r ($(verdict "$r" 1.0 le): <= 1.0)"
echo "for scale, the source alone with no player for ${BASELINE_SECONDS}s: node cpu_s=$BASE_NODE, icecast cpu_s=$BASE_ICE (ratio $(ratio "$BASE_NODE" "$BASE_ICE"))"
echo
echo "-- 2. time to first byte: $TTFB_JOINS joins to the live channel, one after another, ${SETTLE_SECONDS}s after the fan-out ended"
if [ -n "$TTFB_NODE" ]; then
    echo "node:    $(grep -o 'median_ms=[^ ]* min_ms=[^ ]* max_ms=[^ ]* head_median_ms=[^ ]*' <<<"$TTFB_NODE" || echo "$TTFB_NODE")"
else
    echo "node:    NOT MEASURED: the node's stream path answered HTTP $NODE_MP3_STATUS"
fi
echo "icecast: $(grep -o 'median_ms=[^ ]* min_ms=[^ ]* max_ms=[^ ]* head_median_ms=[^ ]*' <<<"$TTFB_ICE" || echo "$TTFB_ICE")"
NODE_TTFB=$(field "$TTFB_NODE" median_ms)
ICE_TTFB=$(field "$TTFB_ICE" median_ms)
echo "median ratio node/icecast: $(ratio "$NODE_TTFB" "$ICE_TTFB"); node median $(verdict "$(awk -v m="$NODE_TTFB" 'BEGIN { if (m == "") print "n/a"; else print m }')" 20 le): <= 20 ms"
echo
echo "-- 3. unpaced RAW channel: $RAW_PLAYERS players, ${RAW_SECONDS}s"
echo "source:  $(grep -o 'bytes_per_s=[^ ]*' <<<"$RAW_SOURCE_OUT" || echo "${RAW_SOURCE_OUT:-no output}") (as written into the node over the whole source run)"
LOOP_RATE=$(field "$LOOPBACK_OUT" bytes_per_s)
if [ -n "$RAW_PLAYERS_OUT" ]; then
    w=$(line_of "$RAW_PLAYERS_OUT" " watch ")
    read -r RAW_AVG RAW_MIN RAW_MAX RAW_SERVED RAW_CLIENT_MAX < <(awk '
        / players=/ { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                      r = v["bytes_per_s_per_player_avg"] + 0; sum += r; n++; served += v["served"]
                      if (n == 1 || r < lo) lo = r; if (r > hi) hi = r }
        / client / { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "cpu_s" && kv[2] + 0 > c) c = kv[2] + 0 } }
        END { printf "%.0f %.0f %.0f %d %.2f\n", n ? sum / n : 0, lo, hi, served, c }' <<<"$RAW_PLAYERS_OUT")
    echo "node:    bytes/s per player avg=$RAW_AVG min=$RAW_MIN max=$RAW_MAX served=$RAW_SERVED/$RAW_PLAYERS; node cpu_s over the window=$(field "$w" cpu_s)"
    echo "         (one client process per player; the busiest client used cpu_s=$RAW_CLIENT_MAX of ${RAW_SECONDS}s)"
else
    RAW_AVG=""
    echo "node:    NOT MEASURED: the RAW channel's stream path answered HTTP $NODE_RAW_STATUS"
fi
echo "loopback one TCP connection: bytes/s=$LOOP_RATE"
echo "ratio per-player/loopback: $(ratio "$RAW_AVG" "$LOOP_RATE")"
