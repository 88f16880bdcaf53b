#!/usr/bin/env bash
# Players at scale beside Icecast 2.4 in the same run: one 128 kbit/s MP3
# channel (ffmpeg -re, looped) on the node and on Icecast, then for each count
# of PLAYER_COUNTS that many players on each server at the same time, one epoll
# client per server. Per count and server: players served, the share of
# players that got at least 95 % of the stream rate, CPU seconds per
# player-minute, resident memory in all and per player (above the server's
# memory just before the players came), and the node/Icecast ratios.
#
# The servers, the clients and the sources run on separate cores (taskset), so
# neither server's clients take its time; the load average is printed with
# every count. The open-file limit is raised for both servers, Icecast's
# <clients> limit to the largest count.
#
#   bench/run-scale-bench.sh
#   PLAYER_COUNTS="10 100" RUN_SECONDS=10 bench/run-scale-bench.sh   # a shorter look
#   NODE_CPUS=0-3 ICE_CPUS=4-7 CLIENT_CPUS=8-11 SOURCE_CPUS=12 bench/run-scale-bench.sh
#   PLAYER_COUNTS=10000 JOIN_WINDOW=128 bench/run-scale-bench.sh   # more joins at a time than 4/16/32

source "$(dirname "$0")/common.sh"

PLAYER_COUNTS=${PLAYER_COUNTS:-10 100 1000 3000 10000}
RUN_SECONDS=${RUN_SECONDS:-30}
WARMUP=${WARMUP:-5}
SETTLE_SECONDS=${SETTLE_SECONDS:-5}
NODE_CPUS=${NODE_CPUS:-0-3}
ICE_CPUS=${ICE_CPUS:-4-7}
CLIENT_CPUS=${CLIENT_CPUS:-8-11}
SOURCE_CPUS=${SOURCE_CPUS:-12-13}
STREAM_RATE=16000  # bytes per second of a 128 kbit/s stream
PASSWORD=benchpass

need_commands icecast2:icecast2 ffmpeg:ffmpeg curl:curl ss:iproute2 setpriv:util-linux taskset:util-linux
build_release

MOST=0
for n in $PLAYER_COUNTS; do [ "$n" -gt "$MOST" ] && MOST=$n; done
# Each server and each client holds one handle per player, and more.
WANT_FILES=$((MOST * 2 + 1000))
ulimit -n "$WANT_FILES" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
FILES=$(ulimit -n)
# The slot table has an upper bound of its own; a node that serves players
# without a slot each is told the same and ignores it for players.
SLOTS=$((MOST + 100))
[ "$SLOTS" -gt 4096 ] && SLOTS=4096
ICE_CLIENTS=$((MOST + 100))

# Icecast's client limit raised to the largest count.
eval "$(declare -f start_icecast | sed 's|<clients>200</clients>|<clients>'"$ICE_CLIENTS"'</clients>|')"

rss_kib() { awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status 2>/dev/null || echo 0; }
threads_of() { ls /proc/"$1"/task 2>/dev/null | wc -l; }

NODE_PORT=$(free_port_pair)
write_node_ini "$WORK/node.ini" "$NODE_PORT" "$PASSWORD"
sed -i "/^serverPort/a maxServents = $SLOTS\r" "$WORK/node.ini"
start_bg "$WORK/node.out" "$WORK/node.err" taskset -c "$NODE_CPUS" env -C "$WORK" "$BUILD/velmoray" -inifile "$WORK/node.ini"
NODE_PID=$BG_PID
if ! wait_for_port "$NODE_PORT" "$NODE_PID"; then
    log "velmoray did not start:"
    cat "$WORK/node.err" >&2
    exit 1
fi
ICE_PORT=$(free_port_pair)
start_icecast "$ICE_PORT" "$PASSWORD"
taskset -pc "$ICE_CPUS" "$ICECAST_PID" >/dev/null
NODE_BASE=http://127.0.0.1:$NODE_PORT

AUDIO_SECONDS=120
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi \
    -i "anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:duration=$AUDIO_SECONDS" \
    -ac 2 -c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 "$WORK/source.mp3"
mp3_source() {
    # Looped, so no join outlasts the file; the cleanup ends it.
    exec taskset -c "$SOURCE_CPUS" ffmpeg -hide_banner -loglevel warning -nostdin -re -stream_loop -1 -i "$WORK/source.mp3" \
        -c copy -f mp3 -content_type audio/mpeg -ice_name BenchTone "$@"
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
sleep 3

line_of() { grep -m1 "$2" <<<"$1" || true; }
per_player_minute() { awk -v c="$1" -v n="$2" -v s="$3" 'BEGIN { if (c == "" || n == 0 || s == 0) print "n/a"; else printf "%.5f", c / (n * s / 60) }'; }
per_player_kib() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { if (a == "" || n == 0) print "n/a"; else printf "%.2f", (a - b) / n }'; }
mib() { awk -v k="$1" 'BEGIN { if (k == "") print "n/a"; else printf "%.1f", k / 1024 }'; }

REPORT=$WORK/report.txt
{
    echo "== Players at scale, beside Icecast =="
    echo "icecast2: $(icecast2 -v 2>&1 | head -1), <clients> $ICE_CLIENTS; node maxServents $SLOTS; open files $FILES"
    echo "cores: node $NODE_CPUS, icecast $ICE_CPUS, clients $CLIENT_CPUS, sources $SOURCE_CPUS (of $(nproc))"
    echo "one 128 kbit/s MP3 channel (16000 B/s); ${RUN_SECONDS}s measured after ${WARMUP}s, both servers at the same time"
} >"$REPORT"

for n in $PLAYER_COUNTS; do
    LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
    NODE_BASE_RSS=$(rss_kib "$NODE_PID")
    ICE_BASE_RSS=$(rss_kib "$ICECAST_PID")
    # Larger counts join more at a time: at four a time ten thousand joins
    # would take minutes on a server that answers slowly.
    window=4
    [ "$n" -ge 1000 ] && window=16
    [ "$n" -ge 3000 ] && window=32
    [ -n "${JOIN_WINDOW:-}" ] && window=$JOIN_WINDOW
    log "$n players on each server, ${RUN_SECONDS}s"
    taskset -c "$CLIENT_CPUS" "$TOOLS" players --port "$NODE_PORT" --path "$NODE_PATH" --count "$n" \
        --seconds "$RUN_SECONDS" --warmup "$WARMUP" --join-window "$window" --rate "$STREAM_RATE" \
        --watch "$NODE_PID" --label node >"$WORK/players-node-$n.txt" 2>&1 &
    NODE_JOB=$!
    STARTED_PIDS+=("$NODE_JOB")
    taskset -c "$CLIENT_CPUS" "$TOOLS" players --port "$ICE_PORT" --path /bench.mp3 --count "$n" \
        --seconds "$RUN_SECONDS" --warmup "$WARMUP" --join-window "$window" --rate "$STREAM_RATE" \
        --watch "$ICECAST_PID" --label icecast >"$WORK/players-ice-$n.txt" 2>&1 || true
    wait "$NODE_JOB" || true
    NODE_THREADS=$(threads_of "$NODE_PID")
    NODE_OUT=$(cat "$WORK/players-node-$n.txt")
    ICE_OUT=$(cat "$WORK/players-ice-$n.txt")
    {
        echo
        echo "-- $n players (joining $window at a time); load average before $LOAD_BEFORE, after $(cut -d' ' -f1-3 /proc/loadavg)"
        declare -A cpm rss per
        for who in node icecast; do
            out=$NODE_OUT base=$NODE_BASE_RSS
            [ "$who" = icecast ] && out=$ICE_OUT base=$ICE_BASE_RSS
            p=$(line_of "$out" "players=")
            w=$(line_of "$out" " watch ")
            c=$(line_of "$out" " client ")
            win=$(field "$p" window_s)
            cpu=$(field "$w" cpu_s)
            r=$(field "$w" vmrss_kib)
            cpm[$who]=$(per_player_minute "$cpu" "$n" "$win")
            rss[$who]=$r
            per[$who]=$(per_player_kib "$r" "$base" "$n")
            printf '%-8s served=%s/%s at95=%s avg_B/s=%s min=%s cpu_s=%s cpu_s_per_player_min=%s rss_mib=%s (before %s) rss_kib_per_player=%s join_s=%s connect_retries=%s client_cpu_s=%s\n' \
                "$who:" "$(field "$p" served)" "$n" "$(field "$p" at95)" "$(field "$p" bytes_per_s_per_player_avg)" \
                "$(field "$p" min)" "$cpu" "${cpm[$who]}" "$(mib "$r")" "$(mib "$base")" "${per[$who]}" \
                "$(field "$c" join_s)" "$(field "$c" connect_retries)" "$(field "$c" cpu_s)"
            if [ -z "$p" ]; then echo "          (no figures: $(tail -c 300 <<<"$out" | tr '\n' ' '))"; fi
        done
        echo "ratios node/icecast: cpu per player-minute $(ratio "${cpm[node]}" "${cpm[icecast]}")," \
            "resident memory $(ratio "${rss[node]}" "${rss[icecast]}"), memory per player $(ratio "${per[node]}" "${per[icecast]}");" \
            "node threads $NODE_THREADS"
    } >>"$REPORT"
    # Both servers let go of the players before the next count.
    sleep "$SETTLE_SECONDS"
done

SOURCE_ALIVE=yes
kill -0 "$FFMPEG_NODE_PID" 2>/dev/null || SOURCE_ALIVE="no: the node's source ended during the run"
ICE_SOURCE_ALIVE=yes
kill -0 "$FFMPEG_ICE_PID" 2>/dev/null || ICE_SOURCE_ALIVE="no: Icecast's source ended during the run"
echo
cat "$REPORT"
print_machine
echo "(other work on this machine loads it too: the load averages above include it)"
echo "sources still sending at the end: node's $SOURCE_ALIVE, Icecast's $ICE_SOURCE_ALIVE"
