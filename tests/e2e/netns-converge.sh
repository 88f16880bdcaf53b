#!/usr/bin/env bash
# Five nodes, each in a network namespace of its own, find each other and a
# channel. Node 1 is a root: the others bootstrap from it, it steers their
# broadcast TTLs and announcement interval, and once it has enough connections
# it hands newcomers hosts and closes. Checks that
#   1. every node's host cache lists every other node, learnt from pongs, and
#      every node has a peer connection;
#   2. a channel that an ffmpeg encoder starts on node 3 is in every other
#      node's XML report, with node 3 as its host, within the announcement
#      interval.
# Usage: tests/e2e/netns-converge.sh BINARY
# Exit status 77 (skipped) where no namespace can be made.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
interval=30  # the root's announcement interval (the least the settings allow)

if [ "${1:-}" != "--inside" ]; then
    binary=${1:?usage: $0 BINARY}
    command -v ffmpeg >/dev/null || { echo "ffmpeg is missing: run scripts/install-deps.sh test" >&2; exit 1; }
    command -v curl >/dev/null || { echo "curl is missing: run scripts/install-deps.sh test" >&2; exit 1; }
    if [ "$(id -u)" -ne 0 ] || ! ip netns add "vmprobe$$" 2>/dev/null; then
        echo "SKIPPED: this machine cannot create network namespaces (needs root and iproute2)"
        exit 77
    fi
    ip netns del "vmprobe$$"
    export VM_SETTINGS=$'password = netns-pass\r\nautoConnect = Yes\r\n'
    export VM_SETTINGS_1=$'isRoot = Yes\r\nrelayBroadcast = '"$interval"$'\r\nminBroadcastTTL = 4\r\nmaxBroadcastTTL = 7\r\nrootMsg = NetnsRoot\r\n'
    exec "$here/../../scripts/netns-network.sh" "$binary" 5 "$here/netns-converge.sh" --inside
fi

addr() { echo "198.18.0.$((10 + $1))"; }
# A node's XML report, asked on its own loopback (the report is for local hosts only).
report() { ip netns exec "$VM_NET-$1" curl -s -m 3 "http://127.0.0.1:7144/admin?cmd=viewxml" || true; }
section() { sed -n "/<$2[ >]/,/<\/$2>/p" <<<"$1"; }
now_ms() { date +%s%3N; }

encoder=
finish() {
    [ -z "$encoder" ] || kill "$encoder" 2>/dev/null || true
}
trap finish EXIT

# ---- 1. hosts learnt from pongs ----------------------------------------------------
start=$(now_ms)
missing=
for _ in $(seq 90); do
    missing=
    for i in $(seq "$VM_COUNT"); do
        xml=$(report "$i")
        cache=$(section "$xml" host_cache)
        for j in $(seq "$VM_COUNT"); do
            [ "$j" -ne "$i" ] || continue
            grep -q "host ip=\"$(addr "$j"):7144\" type=\"SERVENT\"" <<<"$cache" || missing+=" $i:$j"
        done
        grep -q '<connections total="0"' <<<"$xml" && missing+=" $i:none"
    done
    [ -n "$missing" ] || break
    sleep 1
done
if [ -n "$missing" ]; then
    echo "FAIL: host caches did not converge (node:missing host)$missing"
    for i in $(seq "$VM_COUNT"); do echo "--- node $i"; section "$(report "$i")" host_cache; done
    exit 1
fi
echo "host caches: every node lists the other $((VM_COUNT - 1)) after $(( $(now_ms) - start )) ms"
for i in $(seq "$VM_COUNT"); do echo "node $i: $(grep -o '<connections[^>]*>' <<<"$(report "$i")")"; done

# The bootstrapping nodes took the root's steering.
for i in $(seq 2 "$VM_COUNT"); do
    grep -q "<h3 align=\"center\">NetnsRoot</h3>" < <(ip netns exec "$VM_NET-$i" curl -s -m 3 "http://127.0.0.1:7144/admin?page=index") ||
        { echo "FAIL: node $i does not show the root's message"; exit 1; }
done

# ---- 2. a channel on node 3 reaches every other node ---------------------------------
publisher=3
ip netns exec "$VM_NET-$publisher" ffmpeg -hide_banner -loglevel error -nostdin -re \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$((interval * 3))" \
    -c:a libmp3lame -b:a 64k -f mp3 -content_type audio/mpeg -ice_name NetnsTone -ice_genre E2E \
    -legacy_icecast 1 "icecast://source:netns-pass@127.0.0.1:7145/netns" \
    </dev/null >"$VM_DIR/encoder.log" 2>&1 &
encoder=$!
# The clock starts once node 3 broadcasts: ffmpeg's start and its source
# connection take seconds on a loaded machine, and are not the network's doing.
for _ in $(seq 100); do
    grep -q 'name="NetnsTone"' <<<"$(section "$(report "$publisher")" channels_relayed)" && break
    kill -0 "$encoder" 2>/dev/null || { echo "FAIL: the encoder ended: $(cat "$VM_DIR/encoder.log")"; exit 1; }
    sleep 0.2
done
start=$(now_ms)
declare -A seen
# A node that missed the announcement made as the channel started hears the
# next one, which comes once more than the interval has passed on the node's
# one-second clock: the interval, a second for the clock and one for the hops.
deadline=$((start + (interval + 2) * 1000))
while [ "$(now_ms)" -le "$deadline" ]; do
    waiting=0
    for i in $(seq "$VM_COUNT"); do
        [ "$i" -ne "$publisher" ] && [ -z "${seen[$i]:-}" ] || continue
        found=$(section "$(report "$i")" channels_found)
        if grep -q 'name="NetnsTone"' <<<"$found" && grep -q "host ip=\"$(addr "$publisher"):7144\"" <<<"$found"; then
            seen[$i]=$(( $(now_ms) - start ))
        else
            waiting=$((waiting + 1))
        fi
    done
    [ "$waiting" -gt 0 ] || break
    kill -0 "$encoder" 2>/dev/null || { echo "FAIL: the encoder ended: $(cat "$VM_DIR/encoder.log")"; exit 1; }
    sleep 0.2
done
grep -q 'name="NetnsTone"' <<<"$(section "$(report "$publisher")" channels_relayed)" ||
    { echo "FAIL: node $publisher does not broadcast the channel"; tail -n 20 "$VM_DIR/node-$publisher/stderr.log"; exit 1; }
status=0
for i in $(seq "$VM_COUNT"); do
    [ "$i" -ne "$publisher" ] || continue
    if [ -n "${seen[$i]:-}" ]; then
        hops=$(section "$(report "$i")" channels_found | grep -o "host ip=\"$(addr "$publisher"):7144\" hops=\"[0-9]*\"" |
            grep -o '[0-9]*"$' | tr -d '"' | sort -n | paste -sd, -)
        echo "node $i lists NetnsTone after ${seen[$i]} ms (hits of $hops hops)"
    else
        echo "FAIL: node $i did not list the channel within $((interval + 2)) s"
        section "$(report "$i")" channels_found
        status=1
    fi
done
[ "$status" -ne 0 ] || echo "all $((VM_COUNT - 1)) other nodes list the channel within the announcement interval ($interval s and the clock's tick) of its start"
exit $status
