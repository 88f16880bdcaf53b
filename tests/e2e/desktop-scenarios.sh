#!/usr/bin/env bash
# The tray program end to end, run by scripts/desktop-session.sh inside a
# throw-away X session: one copy per user and what later copies forward, the
# velmoray:// handler, the tray menus clicked with xdotool, balloons as dunst
# shows them, the main dialog and the About box. The browser is a recording
# stand-in first on PATH, so every address the program opens is seen.
# Usage: desktop-scenarios.sh DESKTOP_BINARY NODE_BINARY SOURCE_DIR
set -uo pipefail
desktop=$1 node=$2 source=$3
work=$(mktemp -d /tmp/velmoray-desktop-e2e-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# wait_for SECONDS COMMAND...: true once COMMAND succeeds, polled every 0.1 s.
wait_for() {
    local limit=$1; shift
    for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}
free_port() { python3 -c 'import socket
for p in range(20000, 60000, 2):
    try:
        a = socket.socket(); a.bind(("127.0.0.1", p)); b = socket.socket(); b.bind(("127.0.0.1", p + 1))
        a.close(); b.close(); print(p); break
    except OSError: pass' ; }

# The recording browser: every address goes to opened.log; velmoray:// links
# go on to the real opener, as a browser would hand them to their handler.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<REC
#!/bin/sh
echo "\$1" >>"$work/opened.log"
case "\$1" in velmoray://*) exec /usr/bin/xdg-open "\$1" ;; esac
exit 0
REC
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
touch "$work/opened.log"
opened() { grep -qF -- "$1" "$work/opened.log"; }

make_node_dir() {  # make_node_dir NAME PORT [EXTRA INI LINES]
    mkdir -p "$work/$1"
    printf '[Server]\nserverPort = %s\nforceIP = 127.0.0.1\n[Client]\nautoConnect = No\nlookupHost =\n[Privacy]\npassword = secret\n%s\n' "$2" "${3:-}" >"$work/$1/velmoray.ini"
}
start_desktop() {  # start_desktop NAME [ARGS...]: runs in the node's directory
    local name=$1; shift
    (cd "$work/$name" && exec "$desktop" -inifile "$work/$name/velmoray.ini" "$@" >>"$work/$name/out.log" 2>&1) &
    pids+=($!)
    last=$!
}
answers() { curl -sf -m 2 "http://127.0.0.1:$1/admin?cmd=viewxml" >/dev/null; }
balloon_shown() { grep -qF -- "$1" "$VELMORAY_SESSION/notices.log"; }

# The main dialog read through the accessibility bus, as a screen reader reads
# it: its lists' rows (0 search, 1 channels, 2 connections, 3 log), which row
# is selected, and where a row, button or check box is on the screen, so the
# clicks below land on what the test means. Debian's python3 with its GObject
# bindings; every call is bounded by timeout.
cat >"$work/dialog.py" <<'PY'
import sys, gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi

def find(node, test, found):
    if test(node): found.append(node)
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None: find(child, test, found)
    return found

def dialog():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        for j in range(app.get_child_count() if app else 0):
            w = app.get_child_at_index(j)
            if w is not None and w.get_name() == 'Velmoray 0.119D -JP': return w
    sys.exit('no main dialog on the accessibility bus')

def centre(o):
    e = o.get_extents(Atspi.CoordType.SCREEN)
    return e, '%d %d' % (e.x + e.width // 2, e.y + e.height // 2)

command, args = sys.argv[1], sys.argv[2:]
top = dialog()
if command in ('button', 'check'):
    role = Atspi.Role.PUSH_BUTTON if command == 'button' else Atspi.Role.CHECK_BOX
    hits = find(top, lambda o: o.get_role() == role and o.get_name() == args[0], [])
    if not hits: sys.exit('no %s %s' % (command, args[0]))
    if command == 'check' and len(args) > 1:  # check NAME state: whether it is ticked
        sys.exit(0 if hits[0].get_state_set().contains(Atspi.StateType.CHECKED) else 1)
    print(centre(hits[0])[1])
    sys.exit(0)
if command == 'entry':  # entry LABEL [focused]: the text field just after the label LABEL
    labels = find(top, lambda o: o.get_role() == Atspi.Role.LABEL and o.get_name() == args[0], [])
    if not labels: sys.exit('no label ' + args[0])
    box, at = labels[0].get_parent(), labels[0].get_index_in_parent()
    field = box.get_child_at_index(at + 1)
    if len(args) > 1:  # whether the field has the keyboard focus
        sys.exit(0 if field.get_state_set().contains(Atspi.StateType.FOCUSED) else 1)
    print(centre(field)[1])
    sys.exit(0)
tables = find(top, lambda o: o.get_role() in (Atspi.Role.TABLE, Atspi.Role.TREE_TABLE), [])
table = tables[int(args[0])]
rows = Atspi.Table.get_n_rows(table)
texts = [Atspi.Table.get_accessible_at(table, r, 0).get_name() for r in range(rows)]
if command == 'rows':
    print('\n'.join(texts))
elif command == 'selected':
    print('\n'.join(t for r, t in enumerate(texts) if Atspi.Table.is_row_selected(table, r)))
elif command == 'newest-in-sight':  # whether the list's last row is in sight
    view = table.get_parent().get_extents(Atspi.CoordType.SCREEN)
    e = centre(Atspi.Table.get_accessible_at(table, rows - 1, 0))[0] if rows else None
    sys.exit(0 if e and e.height > 0 and e.y >= view.y and e.y + e.height <= view.y + view.height else 1)
elif command == 'row':
    # row LIST TEXT: the point of a row in sight to click and how many rows
    # further down (keyed with Down) the first row holding TEXT is.
    view = table.get_parent().get_extents(Atspi.CoordType.SCREEN)
    wanted = next((r for r, t in enumerate(texts) if args[1] in t), None)
    if wanted is None: sys.exit('no row holds ' + args[1])
    for r in range(wanted, -1, -1):
        e, at = centre(Atspi.Table.get_accessible_at(table, r, 0))
        if e.height > 0 and e.y >= view.y and e.y + e.height <= view.y + view.height:
            print(at, wanted - r)
            sys.exit(0)
    sys.exit('no row in sight above row %d' % wanted)
PY
dialog_read() { timeout 15 /usr/bin/python3 "$work/dialog.py" "$@" 2>>"$work/dialog-py.log"; }
# Its output is read to the end (grep without -q): under pipefail, a reader
# that stops at the first match would fail the pipeline with the writer's
# broken pipe.
# select_row LIST TEXT: clicks the first row holding TEXT (keyed down to it
# from the lowest row in sight when it is further down); true once the list
# says that row is the selected one.
select_row() {
    local where
    where=$(dialog_read row "$1" "$2") || return 1
    set -- "$1" "$2" $where
    xdotool mousemove "$3" "$4" click 1
    [ "$5" -gt 0 ] && xdotool key --delay 100 --repeat "$5" Down
    sleep 0.3
    dialog_read selected "$1" | grep -F -- "$2" >/dev/null
}
# press NAME: clicks the dialog's button NAME.
press() { local at; at=$(dialog_read button "$1") && xdotool mousemove $at click 1; }

portA=$(free_port)
make_node_dir a "$portA"
start_desktop a
first=$last
wait_for 15 answers "$portA" || { fail "the first copy does not answer on $portA"; cat "$work/a/out.log"; exit 1; }
wait_for 10 xdotool search --classname velmoray-desktop || fail "no tray icon window"
pass "the first copy runs and shows its tray icon"

# A channel on the first copy, from one of the media fixtures.
curl -sf -m 5 "http://127.0.0.1:$portA/admin?cmd=fetch&url=$source/tests/fixtures/media/tone.mp3&name=Desk+Tone&type=MP3&bitrate=128" >/dev/null
# (The report escapes the name's space.)
wait_for 30 bash -c "curl -sf http://127.0.0.1:$portA/admin?cmd=viewxml | grep -q 'Desk&#x20;Tone'"
id=$(curl -sf "http://127.0.0.1:$portA/admin?cmd=viewxml" | grep -o 'id="[0-9A-Fa-f]\{32\}"' | head -1 | cut -d'"' -f2)
[ ${#id} -eq 32 ] || fail "no channel identifier in the XML report"

# ---- Scenario 1: starting twice -------------------------------------------------
"$desktop" -url "velmoray://admin?page=chans"; status=$?
[ $status -eq 0 ] || fail "the second copy exited with $status"
wait_for 5 opened "http://localhost:$portA/admin?page=chans" && pass "a second copy opens the first copy's channel page" \
    || fail "the channel page was not opened at the first copy's port"
[ "$(pgrep -fc "^$desktop")" -eq 1 ] || { fail "the second copy kept running"; pgrep -fa "^$desktop"; }

(cd "$work" && "$desktop" -url "velmoray://pls/$id")
wait_for 10 opened "play.pls" && pass "a second copy makes the first play the channel" || fail "nothing was played"
grep -q "/stream/$id" "$work/a/play.pls" 2>/dev/null || fail "the playlist does not lead to the channel's stream"
wait_for 5 balloon_shown "ﾁｬﾝﾈﾙに接続中です" && pass "the connecting balloon is shown" || fail "no connecting balloon"
grep -qF "URL request: $id" "$work/a/out.log" 2>/dev/null || true  # the log line goes to the dialog, not stderr

lines=$(wc -l <"$work/opened.log")
"$desktop" -url "velmoray://pls/NOTANID"
"$desktop" -url "velmoray://admin?page=$(head -c 400 /dev/zero | tr '\0' a)"
sleep 1
[ "$(wc -l <"$work/opened.log")" -eq "$lines" ] && pass "bad and over-long addresses open nothing" \
    || fail "a bad velmoray:// address opened something: $(tail -1 "$work/opened.log")"

# ---- Scenario 2: the velmoray:// handler through xdg-open ---------------------------
mkdir -p "$XDG_DATA_HOME/applications"
sed "s|^Exec=velmoray-desktop|Exec=$desktop|" "$source/contrib/velmoray-desktop.desktop" \
    >"$XDG_DATA_HOME/applications/velmoray-desktop.desktop"
xdg-mime default velmoray-desktop.desktop x-scheme-handler/velmoray
[ "$(xdg-mime query default x-scheme-handler/velmoray)" = velmoray-desktop.desktop ] || fail "the handler is not registered"
rm -f "$work/a/play.pls"
before=$(grep -c "play.pls" "$work/opened.log")
xdg-open "velmoray://pls/$id"
wait_for 10 bash -c "[ \$(grep -c play.pls '$work/opened.log') -gt $before ]" \
    && pass "xdg-open velmoray://pls/ reaches the running copy" || fail "xdg-open did not reach the running copy"

# ---- Scenario 3: the tray menus ---------------------------------------------------------
icon=$(xdotool search --onlyvisible --classname velmoray-desktop | head -1)
visible_windows() { xdotool search --onlyvisible --classname velmoray-desktop 2>/dev/null | wc -l; }
menu_shown() { [ "$(visible_windows)" -gt "$shown_before" ]; }
click_icon() {  # click_icon BUTTON: clicks and waits until the menu is shown
    eval "$(xdotool getwindowgeometry --shell "$icon")"
    shown_before=$(visible_windows)
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click "$1"
    wait_for 5 menu_shown || echo "note: no menu window seen after the click"
    sleep 0.3
}
# Slow enough for a loaded machine: a submenu opens after its key.
menu_keys() { xdotool key --delay 250 "$@"; sleep 0.7; }
# The network's first channel in the left menu comes after the group of this
# node's own channels (and the separator, which the keys pass over).
own_channels() { curl -sf "http://127.0.0.1:$portA/admin?cmd=viewxml" | sed -n '/<channels_relayed/,/<\/channels_relayed>/p' | grep -c '<channel '; }
network_first_keys() { local keys=(Down) n; n=$(own_channels); for _ in $(seq "$n"); do keys+=(Down); done; echo "${keys[@]}"; }
# The left menu lists this node's own channels, as a group above the
# network's: the local broadcast is its first entry, and plays from there.
click_icon 1
import -window root "$work/left-menu.png"
before=$(grep -c "play.pls" "$work/opened.log")
menu_keys Down Right Return
wait_for 30 bash -c "[ \$(grep -c play.pls '$work/opened.log') -gt $before ]" && grep -q "/stream/$id" "$work/a/play.pls" \
    && pass "the left menu lists and plays this node's own broadcast" || fail "the own broadcast is not the left menu's first entry"
click_icon 3
import -window root "$work/right-menu.png"
# Down x6 reaches the admin pages submenu; its second item is the channel list.
menu_keys Down Down Down Down Down Down Right Down Down Down Down Return
wait_for 5 opened "http://localhost:$portA/admin?page=connections" && pass "the right menu opens the connections page" \
    || fail "the connections page item opened nothing"
cp "$work/opened.log" "$work/opened-after-pages.log"
click_icon 3
menu_keys Down Down Down Down Down Right Down Down Return
wait_for 5 grep -q "TrackInfo = No" "$work/a/velmoray.ini" && pass "the track notification toggle is saved at once" \
    || fail "the track toggle did not change the settings file"
click_icon 3
menu_keys Down Down Down Down Down Right Down Down Return
wait_for 5 grep -q "TrackInfo = Yes" "$work/a/velmoray.ini" || fail "the track toggle did not switch back"
# With the network-message bit off, the connecting notice shows no balloon.
click_icon 3
menu_keys Down Down Down Down Down Right Return
wait_for 5 grep -q "^Velmoray = No" "$work/a/velmoray.ini" || fail "the Velmoray toggle did not change the settings file"
shown=$(grep -c "ﾁｬﾝﾈﾙに接続中です" "$VELMORAY_SESSION/notices.log")
(cd "$work" && "$desktop" -url "velmoray://pls/$id")
sleep 3
[ "$(grep -c "ﾁｬﾝﾈﾙに接続中です" "$VELMORAY_SESSION/notices.log")" -eq "$shown" ] \
    && pass "no balloon when its notification bit is off" || fail "a balloon came although its bit is off"
click_icon 3
menu_keys Down Down Down Down Down Right Return
wait_for 5 grep -q "^Velmoray = Yes" "$work/a/velmoray.ini" || fail "the Velmoray toggle did not switch back"
click_icon 3
menu_keys Down Down Down Down Down Down Down Return
wait_for 5 xdotool search --name "Velmoray 0.119D -JP" && pass "GUIを表示 opens the main dialog" || fail "no main dialog"
sleep 2
import -window root "$work/main-dialog.png"
click_icon 3
menu_keys Down Return
wait_for 5 xdotool search --name "^About$" && pass "the About box opens" || fail "no About box"
import -window root "$work/about.png"
xdotool key Escape

# ---- Scenarios 3 to 5 with a network: a root node broadcasts a channel ---------------------
portR=$(free_port)
while [ "$portR" = "$portA" ]; do portR=$((portR + 2)); done
mkdir -p "$work/r"
printf '[Server]\nserverPort = %s\nforceIP = 127.0.0.1\nisRoot = Yes\nrootMsg = Root says hi\n[Client]\nautoConnect = No\nlookupHost =\n[Privacy]\npassword = secret\n' "$portR" >"$work/r/velmoray.ini"
(cd "$work/r" && exec "$node" -inifile "$work/r/velmoray.ini" >"$work/r/out.log" 2>&1) &
pids+=($!)
wait_for 15 answers "$portR" || fail "the root node does not answer"
curl -sf -m 5 "http://127.0.0.1:$portR/admin?cmd=fetch&url=$source/tests/fixtures/media/tone.mp3&name=Net+Tone&type=MP3&bitrate=128" >/dev/null

# The main dialog applies the lookup host when "接続" is ticked: typed into its
# combo box, then the box clicked (positions inside the dialog's window).
dialog=$(xdotool search --name "Velmoray 0.119D -JP" | head -1)
xdotool windowactivate --sync "$dialog" 2>/dev/null
xdotool mousemove --window "$dialog" 295 59 click --repeat 3 1
xdotool type --delay 20 "127.0.0.1:$portR"
xdotool mousemove --window "$dialog" 17 59 click 1
sleep 1
wait_for 30 balloon_shown "Message from Velmoray:|Root says hi" && pass "the root's message comes as a balloon" \
    || fail "no balloon for the root message"
wait_for 10 bash -c "curl -sf 'http://127.0.0.1:$portA/admin?page=connections' | grep -q 'CONNECTED'" \
    && pass "ticking 接続 connected to the typed lookup host" || fail "the dialog did not connect to the lookup host"
sleep 2
import -window root "$work/main-dialog-connected.png"
wait_for 60 bash -c "curl -sf 'http://127.0.0.1:$portA/admin?cmd=viewxml' | grep -q 'Net&#x20;Tone'" \
    && pass "the desktop node learns the root's channel" || { fail "the root's channel never reached the desktop node"; curl -s "http://127.0.0.1:$portA/admin?cmd=viewxml" | head -c 3000; }
keys=$(network_first_keys)
click_icon 1
import -window root "$work/left-menu-channels.png"
before=$(grep -c "play.pls" "$work/opened.log")
menu_keys $keys Right Return
wait_for 30 bash -c "[ \$(grep -c play.pls '$work/opened.log') -gt $before ]" \
    && pass "playing a channel from the left menu opens the player" || fail "the left menu's play item opened nothing"
grep -q "Net Tone" "$work/a/play.pls" 2>/dev/null || fail "the playlist is not the network channel's"
# The relay is there (on loopback both nodes count as firewalled, so it may
# wait in its search rather than receive: that is the relay's own rule).
relayed() { curl -sf "http://127.0.0.1:$portA/admin?cmd=viewxml" | sed -n '/<channels_relayed/,/<\/channels_relayed>/p' | grep 'Net&#x20;Tone' >/dev/null; }
wait_for 30 relayed && pass "playing it started a relay of the network channel" || fail "no relay of the network channel started"
shown_from=$(date +%s%N)
tone_row() { dialog_read rows 1 | grep -F 'Net Tone' >/dev/null; }
wait_for 15 tone_row
shown_ms=$(( ($(date +%s%N) - shown_from) / 1000000 ))
[ "$shown_ms" -le 2000 ] && pass "the channel list shows the relayed channel within two seconds (${shown_ms} ms)" \
    || fail "the channel list showed the relayed channel after ${shown_ms} ms: $(dialog_read rows 1 | tr '\n' '/')"
click_icon 1
menu_keys Down Right Down Return
wait_for 5 xdotool search --name "ﾁｬﾝﾈﾙ情報" && pass "the channel menu opens the channel information window" \
    || fail "no channel information window"
import -window root "$work/channel-info.png"
xdotool key Escape
# "切断" stops the channel selected in the dialog's channel list (its first row).
# On a loaded machine the dialog may not yet be on top again after the
# information window, or may not yet have taken the row's selection when the
# button is clicked; the clicks are made again (at most three times) while the
# channel is still there. Another row selected by mistake stops another
# channel and leaves this one, so the check below still tells.
# The report is read whole first: a node that does not answer has not stopped the channel.
desk_gone() { local xml; xml=$(curl -sf "http://127.0.0.1:$portA/admin?cmd=viewxml") && ! grep -qF 'Desk&#x20;Tone' <<<"$xml"; }
for _ in 1 2 3; do
    xdotool windowactivate --sync "$dialog" 2>/dev/null
    sleep 0.5
    xdotool mousemove --window "$dialog" 60 258 click 1
    sleep 1
    xdotool mousemove --window "$dialog" 349 348 click 1
    wait_for 10 desk_gone && break
done
desk_gone && pass "切断 stops the selected channel" || fail "切断 did not stop the selected channel"

# Track balloons: an encoder on the root, its channel relayed and listened to
# on the desktop node; a title change there comes as one balloon, never twice.
ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i sine=frequency=440:sample_rate=44100:duration=400 \
    -c:a libmp3lame -b:a 128k -f mp3 -content_type audio/mpeg -ice_name "Net Radio" \
    "icecast://source:secret@127.0.0.1:$portR/live" >"$work/ffmpeg.log" 2>&1 &
pids+=($!)
wait_for 60 bash -c "curl -sf 'http://127.0.0.1:$portA/admin?cmd=viewxml' | grep -q 'Net&#x20;Radio'" \
    || fail "the encoder's channel never reached the desktop node"
before=$(grep -c "play.pls" "$work/opened.log")
keys=$(network_first_keys)
click_icon 1
menu_keys $keys Right Return  # "Net Radio" sorts before "Net Tone"
wait_for 30 bash -c "[ \$(grep -c play.pls '$work/opened.log') -gt $before ]" || fail "Net Radio was not played"
stream=$(grep -o 'http://[^ ]*/stream/[0-9A-Fa-f]*' "$work/a/play.pls" | head -1)
curl -s -m 60 "$stream" -o /dev/null &  # a listener, so the relay receives
listener=$!
pids+=($!)
receiving() { curl -sf "http://127.0.0.1:$portA/admin?cmd=viewxml" | sed -n '/<channels_relayed/,/<\/channels_relayed>/p' \
    | grep -A1 'Net&#x20;Radio' | grep 'status="RECEIVE"' >/dev/null; }
wait_for 40 receiving && pass "the played channel is received through the relay" || fail "the relay never received"
update_title() { curl -sf -m 5 -u source:secret "http://127.0.0.1:$portR/admin/metadata?mount=/live&mode=updinfo&song=$1" >/dev/null; }
update_title "Some+Artist+-+Some+Title"
wait_for 30 bash -c "grep -q '^Net Radio|.*Some Title' '$VELMORAY_SESSION/notices.log'" \
    && pass "a track change comes as a balloon titled with the channel's name" || fail "no track balloon"
sleep 2
update_title "Some+Artist+-+Some+Title"
sleep 5
[ "$(grep -c '^Net Radio|.*Some Title' "$VELMORAY_SESSION/notices.log")" -eq 1 ] \
    && pass "the same track is not announced twice" || fail "the same track came as a balloon again"

# ---- Scenario 5: the dialog's buttons act on the selected rows; the log list's cap ----------
# Channel and error lines go to the dialog's log from here on: its check boxes
# are ticked by clicks where they are not ticked yet.
xdotool windowactivate --sync "$dialog" 2>/dev/null
sleep 0.5
for box in ｴﾗｰ ﾁｬﾝﾈﾙ; do
    dialog_read check "$box" state || { at=$(dialog_read check "$box") && xdotool mousemove $at click 1; }
    wait_for 5 dialog_read check "$box" state || fail "the log check box $box did not tick"
done
# "経路変更" bumps the relay of the selected channel: its reader gives up the
# upstream ("Ch.<n> aborted: Bumped" in the log list, n being the slot plus
# one) and the relay makes its upstream connection again ("Ch.<n> Ready").
# A listener of its own (the one above may have reached its time limit), so
# the relay receives at the bump; it stays with the relay through it.
kill "$listener" 2>/dev/null
curl -s -m 150 "$stream" -o /dev/null &
listener=$!
pids+=($!)
wait_for 40 receiving || fail "the relay does not receive before the bump"
radio_slot=$(dialog_read rows 1 | grep -F 'Net Radio' | head -1 | cut -d. -f1)
bumped() { dialog_read rows 3 | grep -F "Ch.$((radio_slot + 1)) aborted: Bumped" >/dev/null; }
remade() { dialog_read rows 3 | sed -n "/Ch.$((radio_slot + 1)) aborted: Bumped/,\$p" | grep -F "Ch.$((radio_slot + 1)) Ready" >/dev/null; }
if [ -z "$radio_slot" ]; then
    fail "the channel list shows no Net Radio row: $(dialog_read rows 1 | tr '\n' '/')"
else
    for _ in 1 2 3; do
        xdotool windowactivate --sync "$dialog" 2>/dev/null
        sleep 0.5
        select_row 1 'Net Radio' && press 経路変更
        wait_for 10 bumped && break
    done
    bumped && pass "経路変更 bumps the selected channel's relay (Ch.$((radio_slot + 1)) aborted: Bumped)" \
        || fail "経路変更 did not bump the selected channel: $(dialog_read rows 3 | tail -5 | tr '\n' '/')"
    wait_for 30 remade && pass "the bumped relay makes its upstream connection again" \
        || fail "the bumped relay did not connect upstream again: $(dialog_read rows 3 | tail -8 | tr '\n' '/')"
    wait_for 30 receiving && kill -0 "$listener" 2>/dev/null && pass "after the bump the relay receives for its listener again" \
        || fail "after the bump the relay does not receive for its listener: $(dialog_read rows 3 | tail -8 | tr '\n' '/')"
fi
# "接続切断" ends the connection selected in the connections list: a fresh
# listener's, whose curl (far from its time limit) ends when the node drops it.
stream_rows() { dialog_read rows 2 | grep -c '^STREAM-'; }
no_stream_row() { [ "$(stream_rows)" = 0 ]; }
# The list shows the new connection within two seconds of the node's own
# connections page (the dialog refreshes once a second).
stream_in_node() { curl -sf -m 2 "http://127.0.0.1:$portA/admin?page=connections" | grep 'STREAM' >/dev/null; }
kill "$listener" 2>/dev/null
wait_for 15 no_stream_row || echo "note: the earlier listener is still in the connections list"
wait_for 15 bash -c "! curl -sf -m 2 'http://127.0.0.1:$portA/admin?page=connections' | grep -q STREAM" \
    || echo "note: the node still lists a STREAM connection"
curl -s -m 120 "$stream" -o /dev/null &
listener=$!
pids+=($!)
one_stream_row() { [ "$(stream_rows)" = 1 ]; }
wait_for 15 stream_in_node || fail "the node's connections page does not show the new listener"
shown_from=$(date +%s%N)
wait_for 15 one_stream_row
shown_ms=$(( ($(date +%s%N) - shown_from) / 1000000 ))
[ "$shown_ms" -le 2000 ] && pass "the connections list shows the new connection within two seconds (${shown_ms} ms)" \
    || fail "the connections list showed the new connection after ${shown_ms} ms"
if one_stream_row && kill -0 "$listener" 2>/dev/null; then
    for _ in 1 2 3; do
        xdotool windowactivate --sync "$dialog" 2>/dev/null
        sleep 0.5
        select_row 2 'STREAM-' && press 接続切断
        wait_for 10 bash -c "! kill -0 $listener" && break
    done
    ! kill -0 "$listener" 2>/dev/null && pass "接続切断 ends the selected connection (the listener's curl ends)" \
        || fail "接続切断 did not end the selected connection: $(dialog_read rows 2 | tr '\n' '/')"
else
    fail "no listener alone in the connections list: $(dialog_read rows 2 | tr '\n' '/')"
fi
# The log list keeps the last 101 lines: 150 numbered lines ("URL request:
# LOGCAP-nnn", logged for every forwarded play request, even one with a bad
# identifier) sent on the control socket, then the list read back.
/usr/bin/python3 - "$XDG_RUNTIME_DIR/velmoray/control" <<'PY'
import socket, sys
for i in range(1, 151):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(3)
    s.connect(sys.argv[1])
    s.sendall(b'PLAY LOGCAP-%03d\n' % i)
    s.recv(64)
    s.close()
PY
last_logged() { dialog_read rows 3 | grep -F "URL request: LOGCAP-150" >/dev/null; }
if wait_for 10 last_logged; then
    rows=$(dialog_read rows 3 | wc -l)
    dialog_read rows 3 >"$work/log-list.txt"
    [ "$rows" -eq 101 ] && ! grep -qF "LOGCAP-049" "$work/log-list.txt" \
        && pass "the log list holds the last 101 lines ($(head -1 "$work/log-list.txt") .. LOGCAP-150)" \
        || fail "the log list holds $rows lines, from: $(head -1 "$work/log-list.txt")"
    # Each new line is selected and scrolled to, so the newest is the one in sight.
    dialog_read newest-in-sight 3 && pass "the log list shows its newest line" \
        || fail "the log list's newest line is out of sight"
else
    fail "the numbered log lines did not reach the log list: $(dialog_read rows 3 | tail -1)"
fi
# "ｻｰﾊﾞｰ" applies the port and password typed while it is off: the node then
# answers on the new port, and the broadcast password is the new one (an
# Icecast title update is taken with it and refused with the old). Then the
# first port and password are put back the same way.
serve_ticked() { dialog_read check ｻｰﾊﾞｰ state; }
serve_unticked() { ! dialog_read check ｻｰﾊﾞｰ state; }
# type_into LABEL TEXT: clicks the field after LABEL until it has the focus
# (on a busy machine a click can land before the dialog takes it, and the
# text would go to the field that had it), selects what it holds and types.
type_into() {
    local tries
    for tries in 1 2 3; do
        xdotool mousemove $(dialog_read entry "$1") click 1
        wait_for 3 dialog_read entry "$1" focused && break
    done
    dialog_read entry "$1" focused || return 1
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 20 "$2"
}
set_server() {  # set_server PORT PASSWORD: unticks ｻｰﾊﾞｰ, types both, ticks it again
    local at
    xdotool windowactivate --sync "$dialog" 2>/dev/null
    sleep 0.5
    at=$(dialog_read check ｻｰﾊﾞｰ) || return 1
    serve_ticked && xdotool mousemove $at click 1
    wait_for 5 serve_unticked || return 1
    type_into ﾎﾟｰﾄ "$1" || return 1
    type_into ﾊﾟｽﾜｰﾄﾞ "$2" || return 1
    xdotool mousemove $at click 1
    wait_for 5 serve_ticked
}
title_status() {  # title_status PORT PASSWORD: the HTTP status of a title update
    curl -s -m 5 -o /dev/null -w '%{http_code}' -u "source:$2" \
        "http://127.0.0.1:$1/admin/metadata?mount=/none&mode=updinfo&song=x"
}
portS=$(free_port)
while [ "$portS" = "$portA" ] || [ "$portS" = "$portR" ]; do portS=$((portS + 2)); done
set_server "$portS" "newpass" || fail "the ｻｰﾊﾞｰ box could not be unticked and ticked"
if wait_for 15 answers "$portS"; then
    [ "$(title_status "$portS" newpass)" = 200 ] && [ "$(title_status "$portS" secret)" = 401 ] \
        && pass "ticking ｻｰﾊﾞｰ applies the typed port and password ($portS)" \
        || fail "the typed password is not the node's: $(title_status "$portS" newpass)/$(title_status "$portS" secret)"
else
    fail "ticking ｻｰﾊﾞｰ did not move the node to the typed port $portS"
fi
set_server "$portA" "secret"
wait_for 15 answers "$portA" && [ "$(title_status "$portA" secret)" = 200 ] \
    || fail "the first port and password were not put back through the dialog"
import -window root "$work/main-dialog-after-buttons.png"
[ -n "${VELMORAY_SCREENSHOTS:-}" ] && cp "$work"/*.png "$VELMORAY_SCREENSHOTS"/ 2>/dev/null

# ---- -multi, -kill ----------------------------------------------------------------------------
portB=$(free_port)
while [ "$portB" = "$portA" ]; do portB=$((portB + 2)); done
make_node_dir b "$portB"
start_desktop b -multi
wait_for 15 answers "$portB" && answers "$portA" && pass "-multi runs a second copy beside the first" \
    || fail "-multi did not start a second copy"
kill "$last" 2>/dev/null

before=$(stat -c %Y "$work/a/velmoray.ini")
sleep 1.1
"$desktop" -kill
wait_for 10 bash -c "! kill -0 $first" && pass "-kill ends the running copy" || fail "-kill left the first copy running"
[ "$(stat -c %Y "$work/a/velmoray.ini")" -gt "$before" ] && pass "the ended copy saved its settings" \
    || fail "the settings were not saved on -kill"
start=$(date +%s%N)
"$desktop" -kill; status=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
[ $status -eq 0 ] && ! answers "$portA" && pass "-kill with no copy running exits at once (${elapsed} ms)" \
    || fail "-kill with no copy running: status $status"

# A copy killed outright leaves its lock file; the next start is not stopped by it.
start_desktop a
crashed=$last
wait_for 15 answers "$portA" || fail "restart failed"
kill -9 "$crashed"; wait "$crashed" 2>/dev/null
start_desktop a
wait_for 15 answers "$portA" && pass "a stale lock file does not stop the next start" || fail "no start after a crashed copy"
"$desktop" -kill

echo "desktop scenarios: $failures failure(s)"
[ "$failures" -eq 0 ]
