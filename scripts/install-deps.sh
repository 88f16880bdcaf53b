#!/usr/bin/env bash
# Installs, through apt, whatever the build and the tests need and this machine lacks.
# Usage: scripts/install-deps.sh [build|test|desktop]
set -euo pipefail

mode=${1:-build}
packages=(cmake ninja-build g++ pkg-config)
if [ "$mode" = desktop ]; then
    packages+=(libgtk-3-dev libayatana-appindicator3-dev libnotify-dev xdg-utils fonts-ipafont-gothic)
fi
if [ "$mode" = test ]; then
    # One line per purpose, so additions stay apart.
    packages+=(googletest libgtest-dev libgmock-dev clang libclang-rt-14-dev libxml2-utils)
    packages+=(chromium fonts-ipafont-gothic ffmpeg ezstream iproute2 curl)
    packages+=(prometheus jq nginx openssl)
    # The desktop front end and the session its tests run it in.
    packages+=(libgtk-3-dev libayatana-appindicator3-dev libnotify-dev xvfb openbox trayer dunst xdotool)
    packages+=(imagemagick x11-utils xdg-utils dbus-daemon python3)
    packages+=(python3-gi gir1.2-atspi-2.0 at-spi2-core)
    # The source clients and players the end-to-end tests run against the node.
    packages+=(liquidsoap darkice ices2 mpv vlc-bin vlc-plugin-base)
    # The proxies outgoing connections are tested through.
    packages+=(tinyproxy dante-server microsocks nftables)
    # cmake --install checked: the unit verified, the manual page rendered.
    packages+=(systemd groff-base man-db bsdextrautils)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
