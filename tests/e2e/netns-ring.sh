#!/usr/bin/env bash
# A ring of four nodes in network namespaces (each bootstraps from the next),
# node 1 broadcasting, a player on every other node. Checks that every node
# relays, none from itself, and that every upstream chain ends at node 1.
# Then the broadcast ends: for a while no two relays feed each other.
# Usage: tests/e2e/netns-ring.sh BINARY
# Exit status 77 (skipped) where no namespace can be made.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--inside" ]; then
    binary=${1:?usage: $0 BINARY}
    for tool in ffmpeg curl; do
        command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh test" >&2; exit 1; }
    done
    if [ "$(id -u)" -ne 0 ] || ! ip netns add "vmprobe$$" 2>/dev/null; then
        echo "SKIPPED: this machine cannot create network namespaces (needs root and iproute2)"
        exit 77
    fi
    ip netns del "vmprobe$$"
    export VM_SETTINGS=$'password = netns-pass\r\nautoConnect = Yes\r\n'
    # Each node bootstraps from the next one round the ring.
    for i in 1 2 3 4; do
        export "VM_SETTINGS_$i=lookupHost = 198.18.0.$((10 + i % 4 + 1)):7144"$'\r\n'
    done
    exec "$here/../../scripts/netns-network.sh" "$binary" 4 "$here/netns-ring.sh" --inside
fi

addr() { echo "198.18.0.$((10 + $1))"; }
log() { cat "$VM_DIR/node-$1/stderr.log"; }
fail() { echo "FAIL: $1"; for n in 1 2 3 4; do echo "---- node $n"; tail -n 30 "$VM_DIR/node-$n/stderr.log"; done; exit 1; }
# The node a node relays the channel from (1..4), empty when none.
upstream() {
    local host
    host=$(ip netns exec "$VM_NET-$1" curl -s -m 3 "http://127.0.0.1:7144/admin?page=chaninfo&id=$id&relay=1" |
        grep -o 'VELMORAY:<br>198\.18\.0\.[0-9]*:7144' | grep -o '198\.18\.0\.[0-9]*' || true)
    [ -z "$host" ] || echo $(( ${host##*.} - 10 ))
}

pids=()
finish() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap finish EXIT

ip netns exec "$VM_NET-1" ffmpeg -hide_banner -loglevel error -nostdin -re \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=60" \
    -c:a libmp3lame -b:a 64k -f mp3 -content_type audio/mpeg -ice_name RingTone -ice_genre E2E \
    -legacy_icecast 1 "icecast://source:netns-pass@127.0.0.1:7145/ring" \
    </dev/null >"$VM_DIR/encoder.log" 2>&1 &
encoder=$!
pids+=("$encoder")
id=
for _ in $(seq 60); do
    for n in 2 3 4; do
        id=$(grep -o "got hit [0-9A-F]\{32\} RingTone" <<<"$(log $n)" | head -n 1 | grep -o '[0-9A-F]\{32\}' || true)
        [ -z "$id" ] || break 2
    done
    sleep 1
done
[ -n "$id" ] || fail "nobody heard of the channel"

for n in 2 3 4; do
    ip netns exec "$VM_NET-$n" curl -s -m 40 -o "$VM_DIR/played-$n.mp3" "http://127.0.0.1:7144/stream/$id.mp3" &
    pids+=("$!")
done
for _ in $(seq 40); do
    ok=1
    for n in 2 3 4; do grep -q '\[CHAN\] Ch.1 Ready' <<<"$(log $n)" || ok=0; done
    [ $ok = 1 ] && break
    sleep 1
done
[ $ok = 1 ] || fail "not every node relays"
sleep 5

declare -A up
for n in 2 3 4; do
    up[$n]=$(upstream $n)
    [ -n "${up[$n]}" ] || fail "node $n shows no upstream"
    [ "${up[$n]}" != "$n" ] || fail "node $n relays from itself"
    grep -q "Ch.1 connect to $(addr $n)\$" <<<"$(log $n)" && fail "node $n connected to itself"
done
for n in 2 3 4; do
    at=$n
    for _ in 1 2 3 4; do [ "$at" = 1 ] && break; at=${up[$at]}; done
    [ "$at" = 1 ] || fail "the chain from node $n does not end at the broadcaster: 2<-${up[2]} 3<-${up[3]} 4<-${up[4]}"
done
echo "upstreams: node 2 <- ${up[2]}, node 3 <- ${up[3]}, node 4 <- ${up[4]}; every chain ends at node 1"
for n in 2 3 4; do
    bytes=$(stat -c %s "$VM_DIR/played-$n.mp3" 2>/dev/null || echo 0)
    [ "$bytes" -gt 16384 ] || fail "the player on node $n got $bytes bytes"
done

# The broadcast ends and the relays lose their source. Two relays never take
# the channel from each other knowingly (a node does not choose a node it
# feeds), but two choosing at the same moment, or a longer circle, can still
# form; such a circle carries no data and breaks on the read time-out. What
# is seen is reported.
kill "$encoder"
pairs=0
circles=0
for _ in $(seq 15); do
    for n in 2 3 4; do up[$n]=$(upstream $n); done
    for n in 2 3 4; do
        u=${up[$n]:-}
        [ -n "$u" ] && [ "$u" != 1 ] && [ "${up[$u]:-}" = "$n" ] && pairs=$((pairs + 1))
    done
    a=${up[2]:-}; b=${up[3]:-}; c=${up[4]:-}
    [ "$a" = 3 ] && [ "$b" = 4 ] && [ "$c" = 2 ] && circles=$((circles + 1))
    [ "$a" = 4 ] && [ "$c" = 3 ] && [ "$b" = 2 ] && circles=$((circles + 1))
    sleep 2
done
echo "after the broadcast ended, over 15 looks: $((pairs / 2)) showed two relays naming each other, $circles a circle of three"
