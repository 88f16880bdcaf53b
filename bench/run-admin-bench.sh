#!/usr/bin/env bash
# Admin interface benchmark: requests per second and latency of the index page
# and the XML report of a node whose tables are full (16 channels, 200 hit lists
# of 200 hosts), beside Icecast 2.4's /admin/stats, all under the same wrk load
# on loopback in one run. Prints the figures and the node/Icecast ratios.
#
#   bench/run-admin-bench.sh            # 20 s per URL, 2 threads, 16 connections
#   WRK_SECONDS=10 WRK_CONNECTIONS=32 bench/run-admin-bench.sh
#   VELMORAY_BENCH_KEEP=1 ...           # keep the logs in the temporary folder
#   NODE_CPUS=0-1 ICE_CPUS=2-3 CLIENT_CPUS=4-7 bench/run-admin-bench.sh   # servers and wrk on cores of their own
#
# Every request carries "Connection: close", so both servers pay one TCP
# connection per request; neither is favoured by keep-alive.

source "$(dirname "$0")/common.sh"

# Long enough that a report taking seconds to send still completes several times.
WRK_SECONDS=${WRK_SECONDS:-20}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-16}
WRK_TIMEOUT=${WRK_TIMEOUT:-30}
PASSWORD=benchpass
# Unset: nothing is pinned. Set: the node, Icecast and wrk (with curl) run on those cores (taskset).
NODE_CPUS=${NODE_CPUS:-}
ICE_CPUS=${ICE_CPUS:-}
CLIENT_CPUS=${CLIENT_CPUS:-}
NODE_PIN=()
[ -n "$NODE_CPUS" ] && NODE_PIN=(taskset -c "$NODE_CPUS")
CLIENT_PIN=()
[ -n "$CLIENT_CPUS" ] && CLIENT_PIN=(taskset -c "$CLIENT_CPUS")

need_commands wrk:wrk icecast2:icecast2 curl:curl ss:iproute2 setpriv:util-linux
build_release

# ---- the node with full tables ------------------------------------------------
NODE_PORT=$(free_port_pair)
write_node_ini "$WORK/node.ini" "$NODE_PORT" "$PASSWORD"
start_bg "$WORK/node.out" "$WORK/node.err" "${NODE_PIN[@]}" env -C "$WORK" "$BUILD/bench/bench_admin_node" -inifile "$WORK/node.ini"
NODE_PID=$BG_PID
for ((i = 0; i < 200; i++)); do
    grep -q '^filled' "$WORK/node.out" 2>/dev/null && break
    kill -0 "$NODE_PID" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^filled' "$WORK/node.out" || ! wait_for_port "$NODE_PORT" "$NODE_PID"; then
    log "bench_admin_node did not start:"
    cat "$WORK/node.err" >&2
    exit 1
fi
FILLED=$(grep '^filled' "$WORK/node.out")

# ---- Icecast --------------------------------------------------------------------
ICE_PORT=$(free_port_pair)
start_icecast "$ICE_PORT" "$PASSWORD"
[ -n "$ICE_CPUS" ] && taskset -pc "$ICE_CPUS" "$ICECAST_PID" >/dev/null
ICE_AUTH="Authorization: Basic $(printf 'admin:%s' "$PASSWORD" | base64)"

# ---- one URL under wrk -----------------------------------------------------------
# Prints: name code bytes single_ms rps lat_avg_ms lat_p50_ms lat_p99_ms transfer non2xx socket_errors
to_ms() {
    awk -v v="$1" 'BEGIN {
        n = v + 0
        if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /m$/) n *= 60000; else if (v ~ /s$/) n *= 1000
        printf "%.3f", n }'
}

measure() {
    local name=$1 url=$2
    shift 2
    local code bytes single
    code=$(http_code "$url" "$@")
    # One request alone first: the size of the answer and how long it takes unloaded.
    read -r bytes single < <(curl -s --max-time 120 -o "$WORK/$name.body" -w '%{size_download} %{time_total}\n' "$@" "$url" || true)
    single=$(awk -v t="${single:-0}" 'BEGIN { printf "%.3f", t * 1000 }')
    if [ "$code" != 200 ]; then
        printf '%s %s %s %s - - - - - - -\n' "$name" "$code" "${bytes:-0}" "$single"
        return
    fi
    local hdr=()
    for arg in "$@"; do [ "$arg" != -H ] && hdr+=(-H "$arg"); done
    "${CLIENT_PIN[@]}" wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${WRK_SECONDS}s" --timeout "${WRK_TIMEOUT}s" --latency -H 'Connection: close' "${hdr[@]}" \
        "$url" >"$WORK/$name.wrk" 2>&1 || true
    local rps avg p50 p99 non2xx errors transfer
    transfer=$(awk '/^Transfer\/sec:/ { print $2 }' "$WORK/$name.wrk")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' "$WORK/$name.wrk")
    avg=$(to_ms "$(awk '$1 == "Latency" && NF >= 4 { print $2; exit }' "$WORK/$name.wrk")")
    p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' "$WORK/$name.wrk")")
    p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$WORK/$name.wrk")")
    non2xx=$(awk '/Non-2xx/ { print $NF }' "$WORK/$name.wrk")
    errors=$(sed -n 's/.*Socket errors: connect \([0-9]*\), read \([0-9]*\), write \([0-9]*\), timeout \([0-9]*\).*/connect=\1,read=\2,write=\3,timeout=\4/p' "$WORK/$name.wrk")
    printf '%s %s %s %s %s %s %s %s %s %s %s\n' "$name" "$code" "$bytes" "$single" "${rps:--}" "$avg" "$p50" "$p99" "${transfer:--}" "${non2xx:-0}" "${errors:-none}"
}

log "node: $FILLED; wrk ${WRK_SECONDS}s, -t$WRK_THREADS -c$WRK_CONNECTIONS per URL"
RESULTS=$WORK/results.txt
: >"$RESULTS"
measure icecast_stats "http://127.0.0.1:$ICE_PORT/admin/stats" -H "$ICE_AUTH" >>"$RESULTS"
measure node_index "http://127.0.0.1:$NODE_PORT/admin?page=index" >>"$RESULTS"
measure node_viewxml "http://127.0.0.1:$NODE_PORT/admin?cmd=viewxml" >>"$RESULTS"

# The tables must still be full after the load.
XML_CHANNELS=$(grep -o '<channels_relayed total="[0-9]*"' "$WORK/node_viewxml.body" 2>/dev/null | grep -o '[0-9]*' || true)
XML_FOUND=$(grep -o '<channels_found total="[0-9]*"' "$WORK/node_viewxml.body" 2>/dev/null | grep -o '[0-9]*' || true)
XML_HOSTS=$(grep -o '<host ip=' "$WORK/node_viewxml.body" 2>/dev/null | wc -l || true)

# ---- report ----------------------------------------------------------------------
echo
echo "== Admin interface benchmark =="
print_machine
echo "node (bench_admin_node): $FILLED; XML report lists channels_relayed=${XML_CHANNELS:-?} channels_found=${XML_FOUND:-?} host elements=${XML_HOSTS:-?}"
echo "icecast2: $(icecast2 -v 2>&1 | head -1), no sources connected"
echo "cores: node ${NODE_CPUS:-not pinned}, icecast ${ICE_CPUS:-not pinned}, wrk ${CLIENT_CPUS:-not pinned} (of $(nproc))"
echo "load: wrk -t$WRK_THREADS -c$WRK_CONNECTIONS -d${WRK_SECONDS}s, Connection: close, loopback"
echo
printf '%-14s %4s %10s %10s %10s %9s %9s %9s %10s %7s  %s\n' target http bytes/resp alone_ms req/s avg_ms p50_ms p99_ms transfer/s non2xx socket_errors
while read -r name code bytes single rps avg p50 p99 transfer non2xx errors; do
    printf '%-14s %4s %10s %10s %10s %9s %9s %9s %10s %7s  %s\n' "$name" "$code" "$bytes" "$single" "$rps" "$avg" "$p50" "$p99" "$transfer" "$non2xx" "$errors"
done <"$RESULTS"
echo "(alone_ms: one request with no other load. wrk counts a read error for every answer that ends by"
echo " closing the connection without a Content-Length; such requests are still counted as completed.)"
echo
ICE_RPS=$(awk '$1 == "icecast_stats" { print $5 }' "$RESULTS")
for name in node_index node_viewxml; do
    rps=$(awk -v n="$name" '$1 == n { print $5 }' "$RESULTS")
    code=$(awk -v n="$name" '$1 == n { print $2 }' "$RESULTS")
    if [ "$rps" = - ] || [ -z "$rps" ] || [ "$rps" = 0.00 ]; then
        if [ "$code" = 200 ]; then
            echo "$name: no request completed within wrk's ${WRK_TIMEOUT}s time-out under this load (rate below 1/${WRK_SECONDS}s)"
        else
            echo "$name: NOT MEASURED (the node answered HTTP $code)"
        fi
        continue
    fi
    r=$(ratio "$rps" "$ICE_RPS")
    verdict=$(awk -v r="$r" 'BEGIN { print (r != "n/a" && r + 0 >= 1.2) ? "goal met" : "goal missed" }')
    echo "$name / icecast_stats requests/s ratio: $r ($verdict: at least 1.2 times Icecast's rate)"
done
