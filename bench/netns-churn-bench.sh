#!/usr/bin/env bash
# The network under churn, partitions and late joiners: a namespace network
# (scripts/netns-network.sh: 198.18.0.0/15, one bridge, no route out) of NODES
# velmoray nodes. Node 1 is the root the others bootstrap from, node 2
# broadcasts a paced 128 kbit/s source whose bytes carry their send times, and
# one player on each of nodes 3..NODES reads the channel over its own node's
# loopback, the players starting in two waves. bench/netns-churn.py drives the
# run and prints the figures (join times, continuity, failover gaps, the
# broadcaster's direct downstreams, tree depth, relay loops, recovery after a
# partition, CPU per node); what each figure means is said at its top.
#
# Usage: bench/netns-churn-bench.sh [NODES] (default 30)
#   BENCH_SECONDS   length of the run after the first wave (default 120)
#   BENCH_WAVE_GAP  seconds between the two waves of players (default 40)
#   BENCH_CHURN     share of nodes killed (SIGKILL) per minute, e.g. 0.1 (default 0: none)
#   BENCH_RESTART   seconds until a killed node starts again (default 20)
#   BENCH_KILL      NODE@SECONDS: kill that node then (restarted after BENCH_RESTART)
#   BENCH_CUT       FIRST-LAST@SECONDS+LENGTH: nodes FIRST..LAST cut off from the rest
#                   with nftables at SECONDS for LENGTH seconds, e.g. 3-8@30+60
#   BENCH_DELAY     MS+JITTER: every node's link delayed by vde_switch and wirefilter;
#                   the link's own delay is measured (ping between nodes 3 and 4)
#   BENCH_IDLE_SLOWSTART  0: TCP's slow start after idle off in every node's namespace
#   BENCH_SETTINGS  extra settings lines for every node (e.g. $'serventBandwidth = 100000\r\n')
#   BENCH_ROOT_SETTINGS  extra settings lines for the root alone
#   VELMORAY_BENCH_BINARY  a velmoray binary to run instead of building build/release
# Times count from the first wave. Needs root; nothing leaves the test network;
# every wait and loop is bounded and the run stops by itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--inside" ]; then
    nodes=${1:-30}
    repo=$(cd "$here/.." && pwd)
    build=${VELMORAY_BENCH_BUILD:-$repo/build/release}
    [ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces" >&2; exit 77; }
    for c in curl ip nft python3; do command -v "$c" >/dev/null || { echo "needs $c" >&2; exit 2; }; done
    if [ -n "${BENCH_DELAY:-}" ]; then
        # The delayed links (vde2) and the measure of their own delay (ping), from Debian.
        missing=()
        command -v wirefilter >/dev/null || missing+=(vde2)
        command -v ping >/dev/null || missing+=(iputils-ping)
        if [ ${#missing[@]} -gt 0 ]; then
            apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
        fi
        for c in vde_switch wirefilter ping; do command -v "$c" >/dev/null || { echo "needs $c" >&2; exit 2; }; done
    fi
    [ "$nodes" -ge 5 ] || { echo "NODES must be at least 5" >&2; exit 2; }
    binary=${VELMORAY_BENCH_BINARY:-}
    if [ -z "$binary" ]; then
        cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" >/dev/null
        cmake --build "$build" --target velmoray >/dev/null
        binary="$build/velmoray"
    fi
    echo "netns churn bench: $nodes nodes, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "  seconds ${BENCH_SECONDS:-120}, wave gap ${BENCH_WAVE_GAP:-40}, churn ${BENCH_CHURN:-0}/min, restart ${BENCH_RESTART:-20} s," \
        "kill ${BENCH_KILL:-none}, cut ${BENCH_CUT:-none}, delay ${BENCH_DELAY:-none}, idle slow start ${BENCH_IDLE_SLOWSTART:-1}"
    export VM_LOG=logErrors
    export VM_SETTINGS=$'password = bench-pass\r\nautoConnect = Yes\r\n'"${BENCH_SETTINGS:-}"
    # As in the other network benches: the root takes every newcomer.
    export VM_SETTINGS_1=$'isRoot = Yes\r\nmaxIncoming = 0\r\n'"${BENCH_ROOT_SETTINGS:-}"
    export BENCH_BINARY=$binary
    "$repo/scripts/netns-network.sh" "$binary" "$nodes" "$here/netns-churn-bench.sh" --inside
    status=$?
    echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
    exit $status
fi

# Inside the network: the delayed links first (before any node has a peer),
# then the run. Whatever is made here is removed on every way out.
delay_dir=
undo_delay() {
    set +e
    [ -n "$delay_dir" ] || return 0
    # The switches and filters run in the hub namespace, which holds nothing else.
    for pid in $(ip netns pids "$VM_NET-hub" 2>/dev/null); do kill "$pid" 2>/dev/null; done
    for f in "$delay_dir"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
    rm -rf "$delay_dir"
}
trap undo_delay EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -n "${BENCH_DELAY:-}" ]; then
    delay_dir=$(mktemp -d /tmp/velmoray-churn-delay.XXXXXX)
    hub="$VM_NET-hub"
    # Per node: its veth end leaves the shared bridge for a bridge of its own
    # with tap A; a vde hub on tap A, and wirefilter between that hub and
    # tap B on the shared bridge, delaying every frame both ways.
    for i in $(seq "$VM_COUNT"); do
        ip -n "$hub" link add "nb$i" type bridge
        ip -n "$hub" link set "nb$i" up
        ip -n "$hub" link set "p$i" nomaster
        ip -n "$hub" link set "p$i" master "nb$i"
        ip -n "$hub" tuntap add dev "ta$i" mode tap
        ip -n "$hub" tuntap add dev "tb$i" mode tap
        ip -n "$hub" link set "ta$i" master "nb$i" up
        ip -n "$hub" link set "tb$i" master br0 up
        ip netns exec "$hub" vde_switch --daemon --hub --tap "ta$i" --sock "$delay_dir/sw$i" \
            --pidfile "$delay_dir/sw$i.pid" </dev/null >/dev/null 2>&1
        for _ in $(seq 50); do [ -e "$delay_dir/sw$i/ctl" ] && break; sleep 0.1; done
        # wirefilter wants a standing input: a fifo held open by a sleep.
        mkfifo "$delay_dir/in$i"
        sleep infinity >"$delay_dir/in$i" &
        echo $! >"$delay_dir/in$i.pid"
        ip netns exec "$hub" wirefilter -v "$delay_dir/sw$i:tap://tb$i" -d "$BENCH_DELAY" \
            <"$delay_dir/in$i" >/dev/null 2>"$delay_dir/wf$i.log" &
    done
    sleep 1
fi

# TCP starts each burst after an idle moment with a small window again; on a
# delayed link the tail of every 16 KB packet then waits a round trip. Kernel
# behaviour, not the node's: BENCH_IDLE_SLOWSTART=0 turns it off in every node.
if [ "${BENCH_IDLE_SLOWSTART:-1}" = 0 ]; then
    for i in $(seq "$VM_COUNT"); do ip netns exec "$VM_NET-$i" sysctl -qw net.ipv4.tcp_slow_start_after_idle=0; done
fi

python3 "$here/netns-churn.py"
