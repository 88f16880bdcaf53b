#!/usr/bin/env bash
# Convergence and idle cost of a namespace network (scripts/netns-network.sh)
# of NODES velmoray nodes (default 30), release build. Node 1 is a root the
# others bootstrap from (with no incoming limit); it steers their announcement
# interval and broadcast TTLs. Prints:
#   1. formation: seconds until every node has a peer connection, then the
#      connections and host-cache sizes per node;
#   2. one idle minute: CPU seconds of all nodes together, per node and per
#      connected peer connection, and wake-ups (context switches) per second;
#      then a short CPU profile of the busiest node (perf, where it works);
#   3. an ffmpeg encoder connects to the last node: seconds until every other
#      node lists the channel in its XML report, and the hop counts of the hits
#      that reached each node.
# Usage: bench/netns-converge-bench.sh [NODES]
#   BENCH_INTERVAL  announcement interval the root sets (seconds, default 30)
#   BENCH_MIN_TTL   lowest broadcast TTL the root sets (default 1, as shipped)
#   BENCH_LIMIT     longest wait for the channel (seconds, default 330)
#   BENCH_IDLE      length of the idle measurement (seconds, default 60)
#   BENCH_SETTINGS  extra settings lines for every node ("serventBandwidth = 100000\r\n", say)
# Needs root (namespaces); nothing leaves the test network. Every wait is bounded.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
interval=${BENCH_INTERVAL:-30}
min_ttl=${BENCH_MIN_TTL:-1}
limit=${BENCH_LIMIT:-330}
idle=${BENCH_IDLE:-60}

if [ "${1:-}" != "--inside" ]; then
    nodes=${1:-30}
    source "$here/common.sh"
    [ "$(id -u)" -eq 0 ] || { log "needs root for network namespaces"; exit 77; }
    need_commands ffmpeg:ffmpeg curl:curl ip:iproute2 cmake:cmake ninja:ninja-build g++:g++
    log "release build in $BUILD"
    cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
        -DVELMORAY_BENCH=ON -DVELMORAY_TESTS=OFF -DVELMORAY_SANITIZE=OFF -DVELMORAY_FUZZ=OFF >"$WORK/cmake.log" 2>&1 ||
        { cat "$WORK/cmake.log" >&2; exit 1; }
    cmake --build "$BUILD" --target velmoray >"$WORK/build.log" 2>&1 || { tail -40 "$WORK/build.log" >&2; exit 1; }
    echo "netns convergence bench: $nodes nodes, root-set interval ${interval}s, min broadcast TTL $min_ttl, $(nproc) cores"
    [ -z "${BENCH_SETTINGS:-}" ] || echo "extra settings: $(tr -d '\r' <<<"$BENCH_SETTINGS" | paste -sd' ' -)"
    export VM_LOG=logErrors
    export VM_SETTINGS=$'password = bench-pass\r\nautoConnect = Yes\r\n'"${BENCH_SETTINGS:-}"
    # A root takes every newcomer (maxIncoming 0): at the peers' limit of 6 it
    # would refuse newcomers with 503 while its first LOOKUP peers stay.
    export VM_SETTINGS_1=$'isRoot = Yes\r\nmaxIncoming = 0\r\nlogNetwork = Yes\r\nrelayBroadcast = '"$interval"$'\r\nminBroadcastTTL = '"$min_ttl"$'\r\nmaxBroadcastTTL = 7\r\n'
    export BENCH_INTERVAL=$interval BENCH_MIN_TTL=$min_ttl BENCH_LIMIT=$limit BENCH_IDLE=$idle BENCH_WORK=$WORK
    export BENCH_BINARY=$BUILD/velmoray
    # Not exec: common.sh's clean-up runs after the network is gone.
    "$REPO/scripts/netns-network.sh" "$BUILD/velmoray" "$nodes" "$here/netns-converge-bench.sh" --inside
    exit $?
fi

addr() { echo "198.18.0.$((10 + $1))"; }
report() { ip netns exec "$VM_NET-$1" curl -s -m 3 "http://127.0.0.1:7144/admin?cmd=viewxml" || true; }
section() { sed -n "/<$2[ >]/,/<\/$2>/p" <<<"$1"; }
now_ms() { date +%s%3N; }
secs() { awk -v ms="$1" 'BEGIN { printf "%.1f", ms / 1000 }'; }
# min / median / max of the numbers on stdin
spread() { sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "min %s, median %s, max %s (n=%d)", v[1], v[int((NR + 1) / 2)], v[NR], NR; else printf "none" }'; }
node_pid() { ip netns pids "$VM_NET-$1" | head -1; }
connections() { grep -o '<connections total="[0-9]*"' <<<"$1" | grep -o '[0-9]*'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Context switches of every thread of the process.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'; }
ticks=$(getconf CLK_TCK)

declare -a pid
for i in $(seq "$VM_COUNT"); do pid[$i]=$(node_pid "$i"); done

# ---- 1. formation -----------------------------------------------------------------------
start=$(now_ms)
for _ in $(seq 120); do
    lonely=0
    for i in $(seq "$VM_COUNT"); do
        c=$(connections "$(report "$i")")
        [ "${c:-0}" -gt 0 ] || lonely=$((lonely + 1))
    done
    [ "$lonely" -gt 0 ] || break
    sleep 1
done
echo "formation: every node has a peer connection after $(secs $(( $(now_ms) - start ))) s ($lonely without)"
# Then until the connection count holds still for 10 s (at most 60 s more).
previous=-1
steady=0
for _ in $(seq 30); do
    total=0
    for i in $(seq "$VM_COUNT"); do total=$((total + $(connections "$(report "$i")"))); done
    if [ "$total" -eq "$previous" ]; then steady=$((steady + 1)); else steady=0; fi
    previous=$total
    [ "$steady" -lt 5 ] || break
    sleep 2
done
echo "formation: connection count steady at $total after $(secs $(( $(now_ms) - start ))) s"
conns=()
hosts=()
for i in $(seq "$VM_COUNT"); do
    xml=$(report "$i")
    conns+=("$(connections "$xml")")
    hosts+=("$(section "$xml" host_cache | grep -c 'type="SERVENT"' || true)")
done
echo "connections per node (IN+OUT connected): $(printf '%s\n' "${conns[@]}" | spread)"
echo "servent hosts cached per node: $(printf '%s\n' "${hosts[@]}" | spread)"

# ---- 2. one idle minute -----------------------------------------------------------------
# Beside them, in node 1's namespace on another port, a node with no peers at
# all: what a node costs before any connection.
lone="$BENCH_WORK/lone"
mkdir -p "$lone"
printf '[Server]\r\nserverPort = 7300\r\n[Client]\r\nlookupHost = \r\nautoConnect = Yes\r\n[Debug]\r\nlogErrors = Yes\r\n' >"$lone/velmoray.ini"
ip netns exec "$VM_NET-1" "$BENCH_BINARY" -inifile "$lone/velmoray.ini" </dev/null >"$lone/out.log" 2>&1 &
lone_pid=$!
trap 'kill "$lone_pid" 2>/dev/null || true' EXIT
sleep 3
declare -a cpu0 sw0
for i in $(seq "$VM_COUNT"); do cpu0[$i]=$(cpu_ticks "${pid[$i]}"); sw0[$i]=$(switches "${pid[$i]}"); done
lone_cpu0=$(cpu_ticks "$lone_pid")
lone_sw0=$(switches "$lone_pid")
sleep "$idle"
lone_cpu=$(( $(cpu_ticks "$lone_pid") - lone_cpu0 ))
lone_sw=$(( $(switches "$lone_pid") - lone_sw0 ))
kill "$lone_pid" 2>/dev/null || true
cpu_total=0
sw_total=0
busiest=1
busiest_ticks=0
per_node=()
for i in $(seq "$VM_COUNT"); do
    d=$(( $(cpu_ticks "${pid[$i]}") - cpu0[i] ))
    cpu_total=$((cpu_total + d))
    sw_total=$((sw_total + $(switches "${pid[$i]}") - sw0[i]))
    per_node+=("$(awk -v t="$d" -v hz="$ticks" 'BEGIN { printf "%.2f", t / hz }')")
    if [ "$d" -gt "$busiest_ticks" ]; then busiest=$i; busiest_ticks=$d; fi
done
links=0
for i in $(seq "$VM_COUNT"); do links=$((links + $(connections "$(report "$i")"))); done
threads=0
for i in $(seq "$VM_COUNT"); do threads=$((threads + $(ls "/proc/${pid[$i]}/task" | wc -l))); done
awk -v t="$cpu_total" -v hz="$ticks" -v s="$idle" -v n="$VM_COUNT" -v l="$links" -v w="$sw_total" -v th="$threads" 'BEGIN {
    cpu = t / hz
    printf "idle %d s: %.2f CPU s for all %d nodes (%.2f%% of one core), %.3f CPU s per node\n", s, cpu, n, 100 * cpu / s, cpu / n
    if (l > 0) printf "idle: %d connected peer connections (counted at both ends): %.4f CPU s per connection per idle minute\n", l, cpu / l * 60 / s
    printf "idle: %d threads, %.0f wake-ups/s in all (%.1f per thread per s)\n", th, w / s, w / s / th
}'
awk -v t="$cpu_total" -v b="$lone_cpu" -v hz="$ticks" -v s="$idle" -v n="$VM_COUNT" -v l="$links" -v w="$sw_total" -v lw="$lone_sw" 'BEGIN {
    printf "idle: a node without peers: %.2f CPU s, %.0f wake-ups/s\n", b / hz, lw / s
    if (l > 0) printf "idle: above that, %.4f CPU s and %.1f wake-ups/s per connection per idle minute\n", (t - n * b) / hz / l * 60 / s, (w - n * lw) / s / l
}'
echo "idle CPU s per node: $(printf '%s\n' "${per_node[@]}" | spread)"
if command -v perf >/dev/null && perf record -q -F 4999 -g -p "${pid[$busiest]}" -o "$BENCH_WORK/perf.data" -- sleep 10 >/dev/null 2>&1; then
    echo "profile of node $busiest (busiest, $(awk -v t="$busiest_ticks" -v hz="$ticks" 'BEGIN { printf "%.2f", t / hz }') CPU s in the idle run), 10 s, by symbol:"
    perf report -q -i "$BENCH_WORK/perf.data" --stdio --no-children --sort comm,dso,symbol -g none 2>/dev/null |
        grep -v '^$' | head -15 || true
else
    echo "profile: perf could not record here"
fi

# ---- 3. a channel on the last node ------------------------------------------------------
publisher=$VM_COUNT
ip netns exec "$VM_NET-$publisher" ffmpeg -hide_banner -loglevel error -nostdin -re \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$((limit + 30))" \
    -c:a libmp3lame -b:a 64k -f mp3 -content_type audio/mpeg -ice_name BenchTone -ice_genre Bench \
    -legacy_icecast 1 "icecast://source:bench-pass@127.0.0.1:7145/bench" \
    </dev/null >"$BENCH_WORK/encoder.log" 2>&1 &
encoder=$!
trap 'kill "$encoder" 2>/dev/null || true' EXIT
start=$(now_ms)
for _ in $(seq 200); do
    grep -q 'name="BenchTone"' <<<"$(section "$(report "$publisher")" channels_relayed)" && break
    sleep 0.05
done
connected=$(( $(now_ms) - start ))
echo "channel: node $publisher broadcasts BenchTone $(secs "$connected") s after ffmpeg started (t=0 from here)"
start=$(now_ms)
deadline=$((start + limit * 1000))
seen_dir="$BENCH_WORK/seen"
mkdir -p "$seen_dir"
# One bounded poller per node, four looks a second.
pollers=()
for i in $(seq "$VM_COUNT"); do
    [ "$i" -ne "$publisher" ] || continue
    (
        while [ "$(now_ms)" -le "$deadline" ]; do
            if section "$(report "$i")" channels_found | grep -q 'name="BenchTone"'; then
                echo $(( $(now_ms) - start )) >"$seen_dir/$i"
                exit 0
            fi
            sleep 0.25
        done
    ) &
    pollers+=("$!")
done
for p in "${pollers[@]}"; do wait "$p" || true; done
listed=$(ls "$seen_dir" | wc -l)
if [ "$listed" -eq $((VM_COUNT - 1)) ]; then
    echo "channel: every other node ($listed) lists it after $(secs "$(cat "$seen_dir"/* | sort -n | tail -1)") s"
else
    echo "channel: only $listed of $((VM_COUNT - 1)) nodes list it within $limit s"
fi
echo "channel: seconds until listed, per node: $(for f in "$seen_dir"/*; do secs "$(cat "$f")"; echo; done | spread)"
at=()
for f in "$seen_dir"/*; do at+=("$(secs "$(cat "$f")")"); done
printf 'channel: listed at (s): %s\n' "$(printf '%s\n' "${at[@]}" | sort -n | paste -sd' ' -)"
fewest=()
all=()
for i in $(seq "$VM_COUNT"); do
    [ "$i" -ne "$publisher" ] || continue
    h=$(section "$(report "$i")" channels_found | grep -o "host ip=\"$(addr "$publisher"):7144\" hops=\"[0-9]*\"" |
        grep -o '[0-9]*"$' | tr -d '"' || true)
    [ -n "$h" ] || continue
    fewest+=("$(sort -n <<<"$h" | head -1)")
    while read -r x; do all+=("$x"); done <<<"$h"
done
histogram() { sort -n | uniq -c | awk '{ printf "%s%d hops: %d", (NR > 1 ? ", " : ""), $2, $1 } END { print "" }'; }
echo "hops, fewest per node: $(printf '%s\n' "${fewest[@]}" | histogram)"
echo "hops, every stored hit: $(printf '%s\n' "${all[@]}" | histogram)"
served=$(grep -c "Sent 8 pongs\|No Pongs to send" "$VM_DIR/node-1/stderr.log" || true)
echo "root: answered $served pings in its pong-only loop"
