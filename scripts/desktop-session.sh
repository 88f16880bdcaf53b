#!/usr/bin/env bash
# Runs COMMAND inside a throw-away desktop session: Xvfb on a free display, the
# openbox window manager, trayer (a classic XEmbed tray) and the dunst
# notification daemon on a private D-Bus session bus, with private runtime,
# config and data directories. Everything it started is stopped on every way
# out. Exits 77 (skipped) where one of the programs is missing.
# Usage: scripts/desktop-session.sh COMMAND [ARG...]
set -uo pipefail

for program in Xvfb openbox trayer dunst dunstctl xdotool dbus-run-session import xdpyinfo; do
    if ! command -v "$program" >/dev/null; then
        echo "skipped: $program is not installed (scripts/install-deps.sh test installs it)"
        exit 77
    fi
done

# The tests read the main dialog's lists through the accessibility bus, which
# the private session bus starts on the first program's asking.
if ! /usr/bin/python3 -c "import gi; gi.require_version('Atspi', '2.0')" 2>/dev/null; then
    echo "skipped: python3-gi with gir1.2-atspi-2.0 is not installed (scripts/install-deps.sh test installs it)"
    exit 77
fi

session=$(mktemp -d /tmp/velmoray-session-XXXXXX)
xvfb=""
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$session"
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display itself and tells its number once it listens, so
# two sessions started at the same moment never take the same one.
mkfifo "$session/displayfd"
exec 3<>"$session/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$session/xvfb.log" 2>&1 &
xvfb=$!
display=""
read -r -t 10 display <&3 || true
exec 3<&-
[ -n "$display" ] || { echo "Xvfb did not start"; cat "$session/xvfb.log"; exit 1; }
export DISPLAY=":$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start"; cat "$session/xvfb.log"; exit 1; }

mkdir -p "$session/run" "$session/config" "$session/data"
# Every notification dunst shows is also written to notices.log (summary and body).
cat >"$session/notice-logger" <<'LOGGER'
#!/bin/sh
printf '%s|%s\n' "$2" "$3" >>"$VELMORAY_SESSION/notices.log"
LOGGER
chmod +x "$session/notice-logger"
cat >"$session/dunstrc" <<RC
[global]
    font = Sans 10
[log_everything]
    summary = "*"
    script = $session/notice-logger
RC
chmod 700 "$session/run"
export XDG_RUNTIME_DIR="$session/run" XDG_CONFIG_HOME="$session/config" XDG_DATA_HOME="$session/data"
export VELMORAY_SESSION="$session"

# Inside the private bus: the three desktop programs, then the command. The
# inner shell stops them whatever the command's outcome.
dbus-run-session -- bash -c '
    openbox >"$VELMORAY_SESSION/openbox.log" 2>&1 & wm=$!
    trayer --edge top --align right --widthtype request --height 24 >"$VELMORAY_SESSION/trayer.log" 2>&1 & tray=$!
    dunst -config "$VELMORAY_SESSION/dunstrc" >"$VELMORAY_SESSION/dunst.log" 2>&1 & notices=$!
    # Asked through the bus itself, so nothing starts a second daemon by activation.
    for _ in $(seq 50); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true && break
        sleep 0.1
    done
    "$@"; status=$?
    kill $wm $tray $notices 2>/dev/null
    wait 2>/dev/null
    exit $status
' session "$@" 2> >(grep -v -e "Failed to set fd limit" -e "Activating service" -e "Successfully activated" >&2)
