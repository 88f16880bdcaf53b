#!/usr/bin/env bash
# A node whose only way out is a SOCKS5 proxy. Three nodes in network
# namespaces (node 1 a root, node 2 the publisher) and a microsocks proxy in a
# namespace of its own on the same bridge. Node 3 is set to use the proxy, and
# nftables in its namespace drops every new TCP connection to the test network
# but the one to the proxy, and every incoming one. Checks that node 3
#   1. connects to the other nodes through the proxy (the proxy's log shows it)
#      and has a peer connection;
#   2. finds the channel an encoder starts on node 2, and relays it for a
#      player that asks node 3 for it: the relay connection goes through the
#      proxy too;
# and that its direct-route drop rule never matched a packet.
# Usage: tests/e2e/netns-proxy.sh BINARY
# Exit status 77 (skipped) where no namespace can be made.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
interval=30  # the root's announcement interval (the least the settings allow)
proxy_ip=198.18.0.200
proxy_port=1080

if [ "${1:-}" != "--inside" ]; then
    binary=${1:?usage: $0 BINARY}
    for tool in ffmpeg curl nft microsocks; do
        command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh test" >&2; exit 1; }
    done
    if [ "$(id -u)" -ne 0 ] || ! ip netns add "vmprobe$$" 2>/dev/null; then
        echo "SKIPPED: this machine cannot create network namespaces (needs root and iproute2)"
        exit 77
    fi
    ip netns del "vmprobe$$"
    export VM_SETTINGS=$'password = netns-pass\r\nautoConnect = Yes\r\n'
    export VM_SETTINGS_1=$'isRoot = Yes\r\nrelayBroadcast = '"$interval"$'\r\nminBroadcastTTL = 4\r\nmaxBroadcastTTL = 7\r\n'
    export VM_SETTINGS_3=$'logDebug = Yes\r\n[Proxy]\r\nproxyType = 4\r\nproxyHost = '"$proxy_ip"$'\r\nproxyPort = '"$proxy_port"$'\r\n'
    # Nobody reaches node 3 directly either: whatever it gets, it fetched itself.
    export VM_FIREWALL=3
    exec "$here/../../scripts/netns-network.sh" "$binary" 3 "$here/netns-proxy.sh" --inside
fi

addr() { echo "198.18.0.$((10 + $1))"; }
report() { ip netns exec "$VM_NET-$1" curl -s -m 3 "http://127.0.0.1:7144/admin?cmd=viewxml" || true; }
section() { sed -n "/<$2[ >]/,/<\/$2>/p" <<<"$1"; }
now_ms() { date +%s%3N; }
proxied=3
publisher=2
pxns="$VM_NET-px"

encoder=
proxy=
finish() {
    [ -z "$encoder" ] || kill "$encoder" 2>/dev/null || true
    [ -z "$proxy" ] || kill "$proxy" 2>/dev/null || true
    ip netns del "$pxns" 2>/dev/null || true
}
trap finish EXIT

# ---- The proxy, on the test network's bridge ----------------------------------------
ip netns add "$pxns"
ip -n "$pxns" link set lo up
ip link add "vpx$$" netns "$pxns" type veth peer name px netns "$VM_NET-hub"
ip -n "$VM_NET-hub" link set px master br0 up
ip -n "$pxns" link set "vpx$$" name eth0
ip -n "$pxns" addr add "$proxy_ip/15" dev eth0
ip -n "$pxns" link set eth0 up
ip netns exec "$pxns" microsocks -i "$proxy_ip" -p "$proxy_port" </dev/null >"$VM_DIR/proxy.log" 2>&1 &
proxy=$!

# Node 3 may open connections to the proxy only; anything else it sends to
# the test network is counted and dropped.
ip netns exec "$VM_NET-$proxied" nft -f - <<NFT
table inet vmegress {
    chain output {
        type filter hook output priority 0; policy accept;
        oif lo accept
        ct state established,related accept
        ip daddr $proxy_ip tcp dport $proxy_port accept
        ip daddr 198.18.0.0/15 counter drop
    }
}
NFT

# ---- 1. peer connections through the proxy -----------------------------------------
start=$(now_ms)
for _ in $(seq 90); do
    grep -q "connected to $(addr 1):7144" "$VM_DIR/proxy.log" && ! grep -q '<connections total="0"' <<<"$(report $proxied)" && break
    sleep 1
done
grep -q "connected to $(addr 1):7144" "$VM_DIR/proxy.log" ||
    { echo "FAIL: node $proxied did not reach node 1 through the proxy"; cat "$VM_DIR/proxy.log"; tail -n 30 "$VM_DIR/node-$proxied/stderr.log"; exit 1; }
grep -q '<connections total="0"' <<<"$(report $proxied)" &&
    { echo "FAIL: node $proxied has no peer connection"; tail -n 30 "$VM_DIR/node-$proxied/stderr.log"; exit 1; }
echo "node $proxied: $(grep -o '<connections[^>]*>' <<<"$(report $proxied)") after $(( $(now_ms) - start )) ms, through the proxy"

# ---- 2. a channel on node 2, found and relayed by node 3 ---------------------------------
ip netns exec "$VM_NET-$publisher" ffmpeg -hide_banner -loglevel error -nostdin -re \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$((interval * 4))" \
    -c:a libmp3lame -b:a 64k -f mp3 -content_type audio/mpeg -ice_name ProxiedTone -ice_genre E2E \
    -legacy_icecast 1 "icecast://source:netns-pass@127.0.0.1:7145/proxied" \
    </dev/null >"$VM_DIR/encoder.log" 2>&1 &
encoder=$!
start=$(now_ms)
id=
for _ in $(seq $((interval * 3))); do
    found=$(section "$(report $proxied)" channels_found)
    id=$(grep -o 'name="ProxiedTone" id="[0-9A-F]*"' <<<"$found" | grep -o '[0-9A-F]\{32\}' || true)
    [ -z "$id" ] || break
    kill -0 "$encoder" 2>/dev/null || { echo "FAIL: the encoder ended: $(cat "$VM_DIR/encoder.log")"; exit 1; }
    sleep 1
done
[ -n "$id" ] || { echo "FAIL: node $proxied did not find the channel"; tail -n 30 "$VM_DIR/node-$proxied/stderr.log"; exit 1; }
echo "node $proxied lists ProxiedTone after $(( $(now_ms) - start )) ms"

# A player on node 3's own loopback; node 3 relays the channel from node 2.
ip netns exec "$VM_NET-$proxied" curl -s -m 12 -o "$VM_DIR/played.mp3" "http://127.0.0.1:7144/stream/$id.mp3" || true
bytes=$(stat -c %s "$VM_DIR/played.mp3" 2>/dev/null || echo 0)
[ "$bytes" -gt 16384 ] ||
    { echo "FAIL: the player got $bytes bytes"; cat "$VM_DIR/proxy.log"; tail -n 40 "$VM_DIR/node-$proxied/stderr.log"; exit 1; }
grep -q "connected to $(addr $publisher):7144" "$VM_DIR/proxy.log" ||
    { echo "FAIL: the relay did not go through the proxy"; cat "$VM_DIR/proxy.log"; exit 1; }
echo "the player got $bytes bytes of the channel relayed through the proxy"

grep -q "Initiating SOCKS5 Connection ($proxy_ip:$proxy_port). Authentication: No" "$VM_DIR/node-$proxied/stderr.log" ||
    { echo "FAIL: node $proxied's log shows no SOCKS5 handshake"; exit 1; }
dropped=$(ip netns exec "$VM_NET-$proxied" nft list table inet vmegress | grep -o 'counter packets [0-9]*' | grep -o '[0-9]*$')
[ "$dropped" = 0 ] || { echo "FAIL: node $proxied tried a direct route $dropped times"; exit 1; }
echo "node $proxied never tried a direct route"
