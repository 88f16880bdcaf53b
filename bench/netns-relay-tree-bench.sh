#!/usr/bin/env bash
# A relay tree in a namespace network (scripts/netns-network.sh) of NODES
# velmoray nodes (default 30). Node 1 is the root the others bootstrap from,
# node 2 broadcasts (ffmpeg, 128 kbit/s MP3) and a player (curl) on each of
# nodes 3..NODES reads the channel from its own node for BENCH_PLAY seconds.
# Prints:
#   - the share of players whose first byte came within 30 s, and their join
#     times (request to first byte);
#   - bytes per second each player received after its first byte, against the
#     stream rate;
#   - the broadcaster's upload in streams (its direct downstream relays and
#     players) and the relays every node serves, mid-run;
#   - every node's CPU seconds per minute while the players run.
# Usage: bench/netns-relay-tree-bench.sh [NODES]
#   BENCH_PLAY      seconds each player reads (default 60)
#   BENCH_SETTINGS  extra settings lines for every node
# Needs root (namespaces); nothing leaves the test network. Every wait is bounded.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
play=${BENCH_PLAY:-60}

if [ "${1:-}" != "--inside" ]; then
    nodes=${1:-30}
    repo=$(cd "$here/.." && pwd)
    build=${VELMORAY_BENCH_BUILD:-$repo/build/release}
    [ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces" >&2; exit 77; }
    for c in ffmpeg curl ip; do command -v "$c" >/dev/null || { echo "needs $c" >&2; exit 2; }; done
    [ "$nodes" -ge 23 ] || { echo "NODES must be at least 23 (root, broadcaster, 20+ players)" >&2; exit 2; }
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target velmoray >/dev/null
    work=$(mktemp -d /tmp/velmoray-tree-bench.XXXXXX)
    [ -n "${VM_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
    echo "netns relay tree bench: $nodes nodes, broadcaster node 2, players on nodes 3..$nodes for ${play}s, $(nproc) cores"
    export VM_LOG=logErrors
    export VM_SETTINGS=$'password = bench-pass\r\nautoConnect = Yes\r\n'"${BENCH_SETTINGS:-}"
    # As in netns-converge-bench.sh: the root takes every newcomer.
    export VM_SETTINGS_1=$'isRoot = Yes\r\nmaxIncoming = 0\r\nminBroadcastTTL = 1\r\nmaxBroadcastTTL = 7\r\n'
    export BENCH_PLAY=$play BENCH_WORK=$work
    "$repo/scripts/netns-network.sh" "$build/velmoray" "$nodes" "$here/netns-relay-tree-bench.sh" --inside
    exit $?
fi

addr() { echo "198.18.0.$((10 + $1))"; }
report() { ip netns exec "$VM_NET-$1" curl -s -m 3 "http://127.0.0.1:7144/admin?cmd=viewxml" || true; }
section() { sed -n "/<$2[ >]/,/<\/$2>/p" <<<"$1"; }
now_ms() { date +%s%3N; }
spread() { grep . | sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "min %s, median %s, max %s (n=%d)", v[1], v[int((NR + 1) / 2)], v[NR], NR; else printf "none" }'; }
node_pid() { ip netns pids "$VM_NET-$1" | head -1; }
connections() { grep -o '<connections total="[0-9]*"' <<<"$1" | grep -o '[0-9]*' || echo 0; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)
rate=16000  # 128 kbit/s in bytes per second
broadcaster=2
work=$BENCH_WORK

declare -a pid
for i in $(seq "$VM_COUNT"); do pid[$i]=$(node_pid "$i"); done

# Formation: every node has a peer connection (at most 60 s).
start=$(now_ms)
for _ in $(seq 60); do
    lonely=0
    for i in $(seq "$VM_COUNT"); do [ "$(connections "$(report "$i")")" -gt 0 ] || lonely=$((lonely + 1)); done
    [ "$lonely" -gt 0 ] || break
    sleep 1
done
echo "formation: $lonely nodes without a peer connection after $(( ($(now_ms) - start) / 1000 )) s"

ip netns exec "$VM_NET-$broadcaster" ffmpeg -hide_banner -loglevel error -nostdin -re \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$((play + 90))" \
    -c:a libmp3lame -b:a 128k -f mp3 -content_type audio/mpeg -ice_name BenchTree -ice_genre Bench \
    -legacy_icecast 1 "icecast://source:bench-pass@127.0.0.1:7145/bench" \
    </dev/null >"$work/encoder.log" 2>&1 &
encoder=$!
trap 'kill "$encoder" 2>/dev/null || true' EXIT
id=""
for _ in $(seq 100); do
    id=$(section "$(report "$broadcaster")" channels_relayed | grep 'name="BenchTree"' | grep -o ' id="[0-9A-Fa-f]\{32\}"' | head -1 | grep -o '[0-9A-Fa-f]\{32\}' || true)
    [ -z "$id" ] || break
    sleep 0.1
done
[ -n "$id" ] || { echo "channel: the broadcaster never listed BenchTree; encoder log:"; cat "$work/encoder.log"; exit 1; }
echo "channel: node $broadcaster broadcasts BenchTree, id $id"
sleep 2

declare -a cpu0
for i in $(seq "$VM_COUNT"); do cpu0[$i]=$(cpu_ticks "${pid[$i]}"); done
cpu_start=$(now_ms)
players=()
for i in $(seq 3 "$VM_COUNT"); do
    # Over loopback: the node's own 198.18 address is not a private one, so a
    # player from there would be a remote listener under the preview rules.
    ip netns exec "$VM_NET-$i" python3 "$here/netns-tree-player.py" "http://127.0.0.1:7144/stream/$id.mp3" "$play" \
        >"$work/player-$i" 2>/dev/null &
    players+=("$!")
    sleep 0.1
done
# Mid-run, how the load spreads.
sleep $((play / 2))
mid=$(report "$broadcaster")
relayed=$(section "$mid" channels_relayed | grep -o '<relay listeners="[0-9]*" relays="[0-9]*"' | head -1)
echo "broadcaster, mid-run: $(grep -o '<connections[^/]*' <<<"$mid"), channel $relayed, bandwidth $(grep -o '<bandwidth[^/]*' <<<"$mid")"
fanout=()
for i in $(seq "$VM_COUNT"); do
    r=$(section "$(report "$i")" channels_relayed | grep -o '<relay listeners="[0-9]*" relays="[0-9]*"' | head -1 | grep -o 'relays="[0-9]*"' | grep -o '[0-9]*' || true)
    fanout+=("${r:-none}")
done
echo "relays served per node (node 1..$VM_COUNT): ${fanout[*]}"
for p in "${players[@]}"; do wait "$p" || true; done
elapsed=$(( $(now_ms) - cpu_start ))
cpu=()
for i in $(seq "$VM_COUNT"); do
    cpu+=("$(awk -v t="$(( $(cpu_ticks "${pid[$i]}") - cpu0[i] ))" -v hz="$ticks" -v ms="$elapsed" 'BEGIN { printf "%.2f", t / hz * 60000 / ms }')")
done

played=0
joins=()
rates=()
tails=()
each=()
for i in $(seq 3 "$VM_COUNT"); do
    read -r first bytes tail code <"$work/player-$i" || { first=-; bytes=0; tail=0; code=none; }
    if [ "$first" != "-" ]; then
        awk -v f="$first" 'BEGIN { exit !(f <= 30) }' && played=$((played + 1))
        joins+=("$first")
        rates+=("$(awk -v f="$first" -v b="$bytes" -v p="$play" 'BEGIN { printf "%.0f", (p - f > 0) ? b / (p - f) : 0 }')")
        tails+=("$tail")
        each+=("${first}s:${rates[-1]}/${tail}")
    else
        each+=("-(http $code)")
    fi
done
n=$((VM_COUNT - 2))
echo "players: $played of $n play within 30 s ($(awk -v a="$played" -v b="$n" 'BEGIN { printf "%.0f", 100 * a / b }')%)"
echo "join time, request to first byte (s): $(printf '%s\n' "${joins[@]}" | spread)"
echo "bytes/s from first byte to end (stream $rate B/s): $(printf '%s\n' "${rates[@]}" | spread)"
echo "bytes/s over the last $((play / 3)) s (stream $rate B/s): $(printf '%s\n' "${tails[@]}" | spread)"
echo "per player, join s:bytes/s from first byte/bytes/s at the end (node 3..$VM_COUNT): ${each[*]}"
echo "CPU s per minute, per node (node 1..$VM_COUNT): ${cpu[*]}"
echo "CPU s per minute: $(printf '%s\n' "${cpu[@]}" | spread)"
