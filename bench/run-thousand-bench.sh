#!/usr/bin/env bash
# A thousand players, and an idle node, beside Icecast 2.4 in the same run:
#   1. idle: both servers with no source, no player, no peer for IDLE_SECONDS:
#      CPU seconds and thread wake-ups (context switches of all threads);
#   2. one 128 kbit/s MP3 channel (ffmpeg -re) on a node with maxServents 1100
#      and on Icecast with its <clients> limit raised, PLAYERS players each,
#      both loaded at the same time by one epoll client each: CPU seconds,
#      ratio, resident memory, per-player byte rates, and the clients' own CPU.
# Prints every figure and ratio with the load average.
#
#   bench/run-thousand-bench.sh
#   PLAYERS=200 RUN_SECONDS=20 IDLE_SECONDS=20 bench/run-thousand-bench.sh   # a shorter look

source "$(dirname "$0")/common.sh"

PLAYERS=${PLAYERS:-1000}
RUN_SECONDS=${RUN_SECONDS:-60}
IDLE_SECONDS=${IDLE_SECONDS:-60}
WARMUP=5
PASSWORD=benchpass
SLOTS=$((PLAYERS + 100))

need_commands icecast2:icecast2 ffmpeg:ffmpeg curl:curl ss:iproute2 setpriv:util-linux
build_release

# Icecast's client limit raised to the same table size as the node's.
eval "$(declare -f start_icecast | sed 's|<clients>200</clients>|<clients>'"$SLOTS"'</clients>|')"

# Context switches of every thread of a process: each is a wake-up or a preemption.
switches() {
    local pid=$1 total=0 t
    for t in /proc/"$pid"/task/*/status; do
        total=$((total + $(awk '/ctxt_switches/ { s += $2 } END { print s + 0 }' "$t" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

NODE_PORT=$(free_port_pair)
write_node_ini "$WORK/node.ini" "$NODE_PORT" "$PASSWORD"
sed -i "/^serverPort/a maxServents = $SLOTS\r" "$WORK/node.ini"
start_bg "$WORK/node.out" "$WORK/node.err" env -C "$WORK" "$BUILD/velmoray" -inifile "$WORK/node.ini"
NODE_PID=$BG_PID
if ! wait_for_port "$NODE_PORT" "$NODE_PID"; then
    log "velmoray did not start:"
    cat "$WORK/node.err" >&2
    exit 1
fi
ICE_PORT=$(free_port_pair)
start_icecast "$ICE_PORT" "$PASSWORD"
NODE_BASE=http://127.0.0.1:$NODE_PORT

# ---- 1. idle ------------------------------------------------------------------------
sleep 3
log "idle: both servers with nothing to do, ${IDLE_SECONDS}s"
SW_NODE0=$(switches "$NODE_PID") SW_ICE0=$(switches "$ICECAST_PID")
IDLE=$("$TOOLS" cpu --seconds "$IDLE_SECONDS" --watch "$NODE_PID" --watch "$ICECAST_PID" --label idle)
SW_NODE1=$(switches "$NODE_PID") SW_ICE1=$(switches "$ICECAST_PID")
IDLE_NODE=$(field "$(grep "pid=$NODE_PID " <<<"$IDLE")" cpu_s)
IDLE_ICE=$(field "$(grep "pid=$ICECAST_PID " <<<"$IDLE")" cpu_s)
NODE_THREADS_IDLE=$(ls /proc/"$NODE_PID"/task | wc -l)

# ---- 2. a thousand players -------------------------------------------------------------
AUDIO_SECONDS=$((RUN_SECONDS + WARMUP + 60))
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi \
    -i "anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:duration=$AUDIO_SECONDS" \
    -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 "$WORK/source.mp3"
mp3_source() {
    # Looped, so a slow join cannot outlast the file; the cleanup ends it.
    exec ffmpeg -hide_banner -loglevel warning -nostdin -re -stream_loop -1 -i "$WORK/source.mp3" -c copy -f mp3 \
        -content_type audio/mpeg -ice_name BenchTone "$@"
}
start_bg "$WORK/ffmpeg-node.out" "$WORK/ffmpeg-node.err" mp3_source -legacy_icecast 1 \
    "icecast://source:$PASSWORD@127.0.0.1:$((NODE_PORT + 1))/bench"
FFMPEG_NODE_PID=$BG_PID
start_bg "$WORK/ffmpeg-ice.out" "$WORK/ffmpeg-ice.err" mp3_source \
    "icecast://source:$PASSWORD@127.0.0.1:$ICE_PORT/bench.mp3"
FFMPEG_ICE_PID=$BG_PID
sleep 2
NODE_PATH=""
for ((i = 0; i < 50; i++)); do
    id=$(curl -s --max-time 5 "$NODE_BASE/admin?cmd=viewxml" |
        grep -o '<channel name="BenchTone" id="[0-9A-F]\{32\}"' | grep -o '[0-9A-F]\{32\}' | head -1 || true)
    [ -n "$id" ] && { NODE_PATH="/stream/$id.mp3"; break; }
    sleep 0.2
done
[ -n "$NODE_PATH" ] || NODE_PATH=/stream/BenchTone
sleep 2
log "players: $PLAYERS on each server, ${RUN_SECONDS}s (node at $NODE_PATH)"
"$TOOLS" players --port "$NODE_PORT" --path "$NODE_PATH" --count "$PLAYERS" --seconds "$RUN_SECONDS" \
    --warmup "$WARMUP" --watch "$NODE_PID" --label node >"$WORK/players-node.txt" 2>&1 &
NODE_JOB=$!
STARTED_PIDS+=("$NODE_JOB")
"$TOOLS" players --port "$ICE_PORT" --path /bench.mp3 --count "$PLAYERS" --seconds "$RUN_SECONDS" \
    --warmup "$WARMUP" --watch "$ICECAST_PID" --label icecast >"$WORK/players-ice.txt" 2>&1 || true
wait "$NODE_JOB" || true
NODE_OUT=$(cat "$WORK/players-node.txt")
ICE_OUT=$(cat "$WORK/players-ice.txt")
NODE_THREADS_LOADED=$(ls /proc/"$NODE_PID"/task 2>/dev/null | wc -l)
# A source that ended before the players did (its file too short for a slow
# join, say) would pass for a failing node.
SOURCE_ALIVE=yes
kill -0 "$FFMPEG_NODE_PID" 2>/dev/null || SOURCE_ALIVE="no: the node's source ended during the run"
ICE_SOURCE_ALIVE=yes
kill -0 "$FFMPEG_ICE_PID" 2>/dev/null || ICE_SOURCE_ALIVE="no: Icecast's source ended during the run"

# ---- report ---------------------------------------------------------------------------
line_of() { grep -m1 "$2" <<<"$1" || true; }
echo
echo "== A thousand players, and idle servers =="
print_machine
echo "(other work on this machine loads it too: the load average above includes it)"
echo "icecast2: $(icecast2 -v 2>&1 | head -1), <clients> $SLOTS; node maxServents $SLOTS"
echo
echo "-- 1. idle, ${IDLE_SECONDS}s, no source, no player, no peer"
echo "node:    cpu_s=$IDLE_NODE  wake-ups(context switches)=$((SW_NODE1 - SW_NODE0))  threads=$NODE_THREADS_IDLE"
echo "icecast: cpu_s=$IDLE_ICE  wake-ups(context switches)=$((SW_ICE1 - SW_ICE0))"
echo "per minute: node cpu_s=$(awk -v c="$IDLE_NODE" -v s="$IDLE_SECONDS" 'BEGIN { printf "%.3f", c * 60 / s }')" \
    "icecast cpu_s=$(awk -v c="$IDLE_ICE" -v s="$IDLE_SECONDS" 'BEGIN { printf "%.3f", c * 60 / s }')" \
    "ratio $(ratio "$IDLE_NODE" "$IDLE_ICE")"
echo
echo "-- 2. $PLAYERS players of one 128 kbit/s channel, ${RUN_SECONDS}s, both servers at the same time"
for who in node icecast; do
    out=$NODE_OUT
    [ "$who" = icecast ] && out=$ICE_OUT
    p=$(line_of "$out" "players=")
    w=$(line_of "$out" " watch ")
    c=$(line_of "$out" " client ")
    echo "$who: cpu_s=$(field "$w" cpu_s) peak_rss_kib(VmHWM)=$(field "$w" vmhwm_kib) rss_now_kib=$(field "$w" vmrss_kib)"
    echo "      served=$(field "$p" served)/$PLAYERS open_at_end=$(field "$p" open_at_end) bytes/s per player avg=$(field "$p" bytes_per_s_per_player_avg) min=$(field "$p" min) max=$(field "$p" max) (the stream rate is 16000)"
    echo "      load client cpu_s=$(field "$c" cpu_s) join_s=$(field "$c" join_s) (time for the players to connect, one after another)"
done
NC=$(field "$(line_of "$NODE_OUT" " watch ")" cpu_s)
IC=$(field "$(line_of "$ICE_OUT" " watch ")" cpu_s)
NR=$(field "$(line_of "$NODE_OUT" " watch ")" vmhwm_kib)
IR=$(field "$(line_of "$ICE_OUT" " watch ")" vmhwm_kib)
echo "CPU ratio node/icecast: $(ratio "$NC" "$IC") (goal <= 1.0)"
echo "peak memory ratio node/icecast: $(ratio "$NR" "$IR") (goal <= 2.0)"
echo "node threads: idle $NODE_THREADS_IDLE, after the players $NODE_THREADS_LOADED"
echo "sources still sending at the end: node's $SOURCE_ALIVE, Icecast's $ICE_SOURCE_ALIVE"
