#!/usr/bin/env bash
# Builds the node (release) and runs it in the foreground. Arguments go to velmoray.
# The node runs in the directory it was started from, so its settings file
# (velmoray.ini unless -inifile names another) is kept there.
#
# With --desktop first, builds the tray program instead, installs it for this
# user (~/.local: the program, and the velmoray:// link handler registered with
# xdg-mime) and starts it; the other arguments go to velmoray-desktop.
set -euo pipefail
started_in=$PWD
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
if [ "${1:-}" = --desktop ]; then
    shift
    scripts/install-deps.sh desktop
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build/release --target velmoray-desktop >/dev/null
    prefix="$HOME/.local"
    install -D -m 755 build/release/velmoray-desktop "$prefix/bin/velmoray-desktop"
    mkdir -p "$prefix/share/applications"
    sed "s|^Exec=velmoray-desktop|Exec=$prefix/bin/velmoray-desktop|" contrib/velmoray-desktop.desktop \
        >"$prefix/share/applications/velmoray-desktop.desktop"
    xdg-mime default velmoray-desktop.desktop x-scheme-handler/velmoray || true
    cd "$started_in"
    exec "$prefix/bin/velmoray-desktop" "$@"
fi
scripts/install-deps.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target velmoray >/dev/null
cd "$started_in"
exec "$repo/build/release/velmoray" "$@"
