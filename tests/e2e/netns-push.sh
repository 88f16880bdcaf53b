#!/usr/bin/env bash
# A firewalled broadcaster reached by a push. Three nodes in network
# namespaces: node 1 (B) takes connections; node 2 (A) broadcasts and node 3
# (C) listens, both behind nftables that drop every incoming connection from
# the network. Checks that
#   1. C, whose firewall state never becomes "off" (nobody can reach it), finds
#      only A's firewalled hit, never asks for a push and stays searching;
#   2. B, reached by A and so known to be reachable, finds A's hit with the
#      firewalled flag, pushes; A connects out to B with "GIV"; B relays the
#      channel and a player on B decodes the tone.
# Usage: tests/e2e/netns-push.sh BINARY
# Exit status 77 (skipped) where no namespace can be made.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--inside" ]; then
    binary=${1:?usage: $0 BINARY}
    for tool in ffmpeg curl nft; do
        command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh test" >&2; exit 1; }
    done
    if [ "$(id -u)" -ne 0 ] || ! ip netns add "vmprobe$$" 2>/dev/null; then
        echo "SKIPPED: this machine cannot create network namespaces (needs root and iproute2)"
        exit 77
    fi
    ip netns del "vmprobe$$"
    export VM_SETTINGS=$'password = netns-pass\r\nautoConnect = Yes\r\nlogDebug = Yes\r\n'
    export VM_FIREWALL="2 3"
    exec "$here/../../scripts/netns-network.sh" "$binary" 3 "$here/netns-push.sh" --inside
fi

addr() { echo "198.18.0.$((10 + $1))"; }
report() { ip netns exec "$VM_NET-$1" curl -s -m 3 "http://127.0.0.1:7144/admin?cmd=viewxml" || true; }
section() { sed -n "/<$2[ >]/,/<\/$2>/p" <<<"$1"; }
log() { cat "$VM_DIR/node-$1/stderr.log"; }
now_ms() { date +%s%3N; }
fail() { echo "FAIL: $1"; for n in 1 2 3; do echo "---- node $n"; tail -n 40 "$VM_DIR/node-$n/stderr.log"; done; exit 1; }
relay=1
publisher=2
walled=3

encoder=
finish() { [ -z "$encoder" ] || kill "$encoder" 2>/dev/null || true; }
trap finish EXIT

# Both walled nodes connect out to node 1; node 1, reached from the network, is known reachable.
for _ in $(seq 60); do
    grep -q 'Firewall is set to OFF' <<<"$(log $relay)" && [ "$(grep -c 'CONNECTED' <<<"$(ip netns exec "$VM_NET-$relay" curl -s -m 3 'http://127.0.0.1:7144/admin?page=connections')")" -ge 2 ] && break
    sleep 1
done
grep -q 'Firewall is set to OFF' <<<"$(log $relay)" || fail "node $relay never learnt it is reachable"

ip netns exec "$VM_NET-$publisher" ffmpeg -hide_banner -loglevel error -nostdin -re \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=180" \
    -c:a libmp3lame -b:a 64k -f mp3 -content_type audio/mpeg -ice_name PushTone -ice_genre E2E \
    -legacy_icecast 1 "icecast://source:netns-pass@127.0.0.1:7145/push" \
    </dev/null >"$VM_DIR/encoder.log" 2>&1 &
encoder=$!
id=
for _ in $(seq 60); do
    id=$(grep -o "got hit [0-9A-F]\{32\} PushTone" <<<"$(log $relay)" | head -n 1 | grep -o '[0-9A-F]\{32\}' || true)
    [ -z "$id" ] || break
    kill -0 "$encoder" 2>/dev/null || fail "the encoder ended: $(cat "$VM_DIR/encoder.log")"
    sleep 1
done
[ -n "$id" ] || fail "node $relay heard of no channel"
grep -q "host ip=\"$(addr $publisher):7144\"[^>]* push=\"1\"" <<<"$(section "$(report $relay)" channels_found)" ||
    fail "node $relay's hit of node $publisher is not marked firewalled: $(section "$(report $relay)" channels_found)"

# ---- 1. node 3 cannot accept connections: it searches and never pushes -------------------
ip netns exec "$VM_NET-$walled" curl -s -m 12 -o "$VM_DIR/walled.mp3" "http://127.0.0.1:7144/stream/$id.mp3" || true
walled_bytes=$(stat -c %s "$VM_DIR/walled.mp3" 2>/dev/null || echo 0)
grep -q "Firewall is set to OFF" <<<"$(log $walled)" && fail "node $walled thinks it is reachable"
grep -q '\[CHAN\] Ch.1 search..' <<<"$(log $walled)" || fail "node $walled never searched"
grep -q 'Push-request' <<<"$(log $walled)" && fail "node $walled asked for a push"
grep -q "push: 0x[0-9a-f]* to $(addr $walled)" <<<"$(log $publisher)" && fail "node $publisher was asked to push to node $walled"
[ "$walled_bytes" -eq 0 ] || fail "node $walled's player got $walled_bytes bytes"
grep -q '<channel [^>]*status="SEARCH"' <<<"$(report $walled)" || grep -q 'SEARCH' <<<"$(report $walled)" ||
    fail "node $walled's relay is not searching: $(section "$(report $walled)" channels_relayed)"
echo "node $walled (firewall state not off): searching, no push asked"

# ---- 2. node 1 pushes, node 2 connects out with GIV, node 1 relays ----------------------
start=$(now_ms)
ip netns exec "$VM_NET-$relay" curl -s -m 15 -o "$VM_DIR/played.mp3" "http://127.0.0.1:7144/stream/$id.mp3" || true
bytes=$(stat -c %s "$VM_DIR/played.mp3" 2>/dev/null || echo 0)
[ "$bytes" -gt 16384 ] || fail "node $relay's player got $bytes bytes"
grep -q '\[CHAN\] Ch.1 Push request' <<<"$(log $relay)" || fail "node $relay did not ask for a push"
grep -q '\[GNET\] Push-request try 1' <<<"$(log $relay)" || fail "no push request went out"
grep -q "push: 0x1 to $(addr $relay):7144: OK" <<<"$(log $publisher)" || fail "node $publisher took no push"
grep -q '\[GNET\] GIV 1 to channel 1' <<<"$(log $relay)" || fail "no GIV reached the relay"
grep -q "Ch.1 connect to $(addr $publisher)" <<<"$(log $relay)" && fail "node $relay connected to the walled node directly"
ready_ms=$(( $(now_ms) - start ))
ip netns exec "$VM_NET-$relay" ffmpeg -hide_banner -loglevel error -nostdin -y -i "$VM_DIR/played.mp3" \
    -f s16le -ac 1 -ar 8000 "$VM_DIR/played.raw" </dev/null >"$VM_DIR/decode.log" 2>&1 || true
decoded=$(stat -c %s "$VM_DIR/played.raw" 2>/dev/null || echo 0)
[ "$decoded" -gt $((8000 * 2 * 3)) ] || fail "the relayed stream decoded to $decoded bytes: $(cat "$VM_DIR/decode.log")"
echo "node $relay relayed the walled broadcast through a push: $bytes bytes, $((decoded / 16000)) s of audio decoded ($ready_ms ms of playing)"
