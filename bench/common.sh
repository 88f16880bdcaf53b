# Shared by the benchmark scripts (sourced, not run): packages, the release
# build, free loopback ports, a throw-away Icecast, and cleanup of everything
# started here. Nothing leaves 127.0.0.1.

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$BENCH_DIR/.." && pwd)
BUILD=${VELMORAY_BENCH_BUILD:-$REPO/build/bench}
TOOLS=$BUILD/bench/bench_stream_tools
WORK=$(mktemp -d /tmp/velmoray-bench.XXXXXX)
chmod 755 "$WORK"
STARTED_PIDS=()

log() { printf '[bench] %s\n' "$*" >&2; }

# Only the processes this script started, by their ids.
cleanup() {
    local pid
    for pid in "${STARTED_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        local alive=0
        for pid in "${STARTED_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        [ "$alive" = 0 ] && break
        sleep 0.3
    done
    for pid in "${STARTED_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ -n "${VELMORAY_BENCH_KEEP:-}" ]; then log "logs kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Installs the Debian packages whose commands are missing: "command:package" pairs.
need_commands() {
    local missing=() pair
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

# A release build without sanitizers, in its own directory.
build_release() {
    need_commands cmake:cmake ninja:ninja-build g++:g++
    log "release build in $BUILD"
    cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
        -DVELMORAY_BENCH=ON -DVELMORAY_TESTS=OFF -DVELMORAY_SANITIZE=OFF -DVELMORAY_FUZZ=OFF >"$WORK/cmake.log" 2>&1 ||
        { cat "$WORK/cmake.log" >&2; return 1; }
    cmake --build "$BUILD" --target velmoray bench_admin_node bench_stream_tools >"$WORK/build.log" 2>&1 ||
        { tail -40 "$WORK/build.log" >&2; return 1; }
}

free_port_pair() { "$TOOLS" freeport; }

# Starts a command in the background and remembers its id in BG_PID and for
# the cleanup. Not called in a subshell, so the list is the script's own.
BG_PID=
start_bg() {
    local out=$1 err=$2
    shift 2
    "$@" >"$out" 2>"$err" &
    BG_PID=$!
    STARTED_PIDS+=("$BG_PID")
}

# HTTP status of a GET (000 when nothing answers); extra curl arguments follow.
http_code() {
    local url=$1
    shift
    curl -s -o /dev/null --max-time 5 -w '%{http_code}' "$@" "$url" || true
}

wait_for_port() {
    local port=$1 pid=$2 tries=${3:-100}
    for ((i = 0; i < tries; i++)); do
        kill -0 "$pid" 2>/dev/null || return 1
        ss -ltnH "sport = :$port" 2>/dev/null | grep -q . && return 0
        sleep 0.1
    done
    return 1
}

# The node's settings: loopback only, no bootstrap contact, logging off (as by
# default) so the figures measure serving, not logging. For a look at a failing
# run VELMORAY_BENCH_LOG=1 turns the error lines on, =2 the channel lines too.
write_node_ini() {
    local ini=$1 port=$2 password=$3 errors=No channel=No
    [ -n "${VELMORAY_BENCH_LOG:-}" ] && errors=Yes
    [ "${VELMORAY_BENCH_LOG:-}" = 2 ] && channel=Yes
    printf '[Server]\r\nserverPort = %s\r\n' "$port" >"$ini"
    printf '[Client]\r\nautoConnect = No\r\nlookupHost = 127.0.0.1:1\r\ndeadHitAge = 1000000\r\n' >>"$ini"
    printf '[Privacy]\r\npassword = %s\r\n' "$password" >>"$ini"
    printf '[Debug]\r\nlogDebug = No\r\nlogErrors = %s\r\nlogNetwork = No\r\nlogChannel = %s\r\n' "$errors" "$channel" >>"$ini"
}

# Debian's icecast2 on a loopback port with a configuration of its own in a
# temporary folder. Icecast refuses to run as root, so as root it runs as nobody.
ICECAST_PID=
start_icecast() {
    local port=$1 password=$2
    local dir=$WORK/icecast
    mkdir -p "$dir/log"
    cat >"$dir/icecast.xml" <<EOF
<icecast>
  <location>loopback</location>
  <admin>bench@localhost</admin>
  <limits>
    <clients>200</clients>
    <sources>4</sources>
    <queue-size>524288</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-on-connect>1</burst-on-connect>
    <burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>$password</source-password>
    <relay-password>$password</relay-password>
    <admin-user>admin</admin-user>
    <admin-password>$password</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket>
    <port>$port</port>
    <bind-address>127.0.0.1</bind-address>
  </listen-socket>
  <fileserve>1</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>$dir/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
    <pidfile>$dir/icecast.pid</pidfile>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>2</loglevel>
  </logging>
  <security>
    <chroot>0</chroot>
  </security>
</icecast>
EOF
    local run=(icecast2 -c "$dir/icecast.xml")
    if [ "$(id -u)" -eq 0 ]; then
        chown -R nobody:nogroup "$dir"
        # setpriv execs icecast2 itself, so the id recorded is Icecast's.
        run=(setpriv --reuid=nobody --regid=nogroup --clear-groups -- "${run[@]}")
    fi
    start_bg "$WORK/icecast.out" "$WORK/icecast.err" "${run[@]}"
    ICECAST_PID=$BG_PID
    if ! wait_for_port "$port" "$ICECAST_PID" 100; then
        log "icecast2 did not start:"
        cat "$WORK/icecast.err" "$dir/log/error.log" >&2 2>/dev/null || true
        return 1
    fi
}

# The load average when the script started: other work on the machine makes
# the figures noisy, and the report says how busy it was.
LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)

# Prints the machine line every report starts with.
print_machine() {
    printf 'machine: nproc=%s, %s, kernel %s; load average at start %s, at end %s\n' "$(nproc)" \
        "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')" "$(uname -r)" "$LOAD_AT_START" \
        "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# a / b to four significant digits, "n/a" when either is missing or b is 0.
ratio() {
    awk -v a="${1:-}" -v b="${2:-}" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "n/a"; else printf "%.4g\n", a / b }'
}

# key=value out of a line of the tools' output.
field() { sed -n "s/.*[ ^]$2=\([^ ]*\).*/\1/p" <<<" $1" | head -1; }
