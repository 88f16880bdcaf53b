#!/usr/bin/env bash
# A test network of velmoray nodes, each in a network namespace of its own,
# joined by one bridge, with addresses from 198.18.0.0/15 (the range reserved
# for network benchmarks) and no route out of the network. Everything it makes
# is removed again on every way out (normal end, error, Ctrl-C, SIGTERM).
#
# Usage: scripts/netns-network.sh BINARY COUNT [COMMAND ...]
#   Starts COUNT nodes of BINARY. Node i (1..COUNT) lives in namespace
#   "$VM_NET-i", has address 198.18.0.(10+i), listens on 7144/7145, keeps its
#   files in "$VM_DIR/node-i" and learns of node 1 through lookupHost. Then runs
#   COMMAND (with VM_NET, VM_DIR, VM_COUNT exported; "ip netns exec $VM_NET-2
#   curl ..." reaches a node) and tears everything down when it ends; without
#   a COMMAND it waits for Ctrl-C. Its exit status is COMMAND's.
#   VM_SETTINGS: extra settings lines for every node's velmoray.ini.
#   VM_SETTINGS_<i>: extra settings lines for node i alone, after VM_SETTINGS
#   (VM_SETTINGS_1 makes the bootstrap node a root, say).
#   Node 1 answers before the others start, so their first lookup finds it.
#   VM_LOG: the log switches every node starts with (default "logErrors
#   logNetwork logChannel"; VM_SETTINGS cannot switch one off again).
#   VM_FIREWALL: node numbers (space separated) whose namespace drops every
#   incoming TCP connection that does not come from the node itself (nftables).
# Needs root, iproute2 (and nftables for VM_FIREWALL); at most 200 nodes.
set -euo pipefail

binary=${1:?usage: $0 BINARY COUNT [COMMAND ...]}
count=${2:?usage: $0 BINARY COUNT [COMMAND ...]}
shift 2
binary=$(readlink -f "$binary")
[ -x "$binary" ] || { echo "netns-network: $binary is not executable" >&2; exit 2; }
[[ "$count" =~ ^[0-9]+$ ]] && [ "$count" -ge 1 ] && [ "$count" -le 200 ] || { echo "netns-network: COUNT must be 1..200" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "netns-network: needs root (network namespaces)" >&2; exit 77; }

export VM_NET="vmry$$"
export VM_DIR
VM_DIR=$(mktemp -d /tmp/velmoray-netns-XXXXXX)
export VM_COUNT=$count
hub="$VM_NET-hub"
pids=()

address() { echo "198.18.0.$((10 + $1))"; }

# A node answers on its port; probed over the namespace's loopback, because a
# connection from its own 198.18 address would count as an outside host
# reaching it and clear its firewalled state.
wait_for_node() {
    for _ in $(seq 100); do
        ip netns exec "$VM_NET-$1" bash -c "exec 3<>/dev/tcp/127.0.0.1/7144" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "netns-network: node $1 did not come up; its log:" >&2
    tail -n 20 "$VM_DIR/node-$1/stderr.log" >&2
    return 1
}

cleanup() {
    set +e
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null
    done
    for i in $(seq "$count"); do ip netns del "$VM_NET-$i" 2>/dev/null; done
    ip netns del "$hub" 2>/dev/null
    [ -n "${VM_KEEP:-}" ] || rm -rf "$VM_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The bridge lives in a namespace of its own, so nothing of the test network
# touches the machine's own interfaces or routes.
ip netns add "$hub"
ip -n "$hub" link set lo up
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up

for i in $(seq "$count"); do
    ns="$VM_NET-$i"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip link add "v$$-$i" netns "$ns" type veth peer name "p$i" netns "$hub"
    ip -n "$hub" link set "p$i" master br0 up
    ip -n "$ns" link set "v$$-$i" name eth0
    ip -n "$ns" addr add "$(address "$i")/15" dev eth0
    ip -n "$ns" link set eth0 up
    # Only the on-link route of the test network exists: no default route.
    if [[ " ${VM_FIREWALL:-} " == *" $i "* ]]; then
        ip netns exec "$ns" nft -f - <<NFT
table inet vmfirewall {
    chain input {
        type filter hook input priority 0; policy accept;
        iif lo accept
        ct state established,related accept
        tcp flags syn ip saddr != $(address "$i") drop
    }
}
NFT
    fi

    dir="$VM_DIR/node-$i"
    mkdir -p "$dir"
    {
        printf '[Server]\r\nserverPort = 7144\r\nforceIP = %s\r\n' "$(address "$i")"
        printf '[Client]\r\nlookupHost = %s\r\n' "$( [ "$i" -eq 1 ] && echo "" || echo "$(address 1):7144")"
        printf '[Debug]\r\n'
        for switch in ${VM_LOG-logErrors logNetwork logChannel}; do printf '%s = Yes\r\n' "$switch"; done
        printf '%s' "${VM_SETTINGS:-}"
        own="VM_SETTINGS_$i"
        printf '%s' "${!own:-}"
    } > "$dir/velmoray.ini"
    (cd "$dir" && exec ip netns exec "$ns" "$binary" -inifile "$dir/velmoray.ini" </dev/null >"$dir/stdout.log" 2>"$dir/stderr.log") &
    pids+=("$!")
    if [ "$i" -eq 1 ]; then wait_for_node 1 || exit 1; fi
done

# Every node answers on its port before COMMAND runs.
for i in $(seq 2 "$count"); do wait_for_node "$i" || exit 1; done
echo "netns-network: $count nodes up in namespaces $VM_NET-1..$VM_NET-$count (files in $VM_DIR)" >&2

if [ $# -gt 0 ]; then
    set +e
    "$@"
    status=$?
    set -e
    exit $status
fi
echo "netns-network: Ctrl-C ends the network" >&2
while true; do sleep 3600; done
