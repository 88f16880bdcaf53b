#!/usr/bin/env bash
# cmake --install as a user runs it after scripts/run.sh: a build of the node
# alone (no tray program) installs without error, everything lands under the
# prefix given at install time (also staged with DESTDIR), the unit points
# into that prefix and passes systemd-analyze verify, and the manual page
# renders without warnings. With a second argument, a build tree that holds
# the tray program: it is installed too, with its desktop entry.
# Usage: install-check.sh SOURCE_DIR [BUILD_DIR_WITH_DESKTOP]
set -euo pipefail
source_dir=$1
desktop_build=${2:-}

for tool in cmake ninja systemd-analyze groff; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_file() { [ -f "$1" ] || fail "missing $1"; }

# The node alone, as scripts/run.sh builds it (unoptimised: only installing is tested).
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE= >"$work/configure.log" ||
    { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" --target velmoray >"$work/build.log" || { tail -30 "$work/build.log"; fail "build"; }

# Installed with a prefix chosen only now.
prefix="$work/prefix"
cmake --install "$work/build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install stopped"; }
for f in bin/velmoray lib/systemd/system/velmoray.service share/man/man1/velmoray.1 \
         share/doc/velmoray/README.md share/doc/velmoray/nginx/velmoray.conf \
         share/doc/velmoray/nginx/velmoray-proxy.conf; do
    expect_file "$prefix/$f"
done
[ ! -e "$prefix/bin/velmoray-desktop" ] || fail "a tray program that was not built got installed"
[ ! -e "$prefix/share/applications" ] || fail "a desktop entry without its program got installed"
# Nothing outside the prefix: every installed path starts with it.
if grep -v "^$prefix/" "$work/build/install_manifest.txt"; then fail "installed outside the prefix"; fi
"$prefix/bin/velmoray" --version | grep -q '^Velmoray/' || fail "the installed program does not run"

unit="$prefix/lib/systemd/system/velmoray.service"
grep -qx "ExecStart=$prefix/bin/velmoray -inifile /var/lib/velmoray/velmoray.ini" "$unit" ||
    fail "ExecStart does not name the installed program: $(grep ExecStart= "$unit")"
grep -qx "Documentation=file://$prefix/share/doc/velmoray/README.md" "$unit" || fail "Documentation line: $(grep Documentation= "$unit")"
grep -q '^RestrictAddressFamilies=.*AF_INET6' "$unit" || fail "the unit does not allow IPv6"
# verify warns on stderr (and may still end with 0) for a unit it only half understands.
verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"

# The manual page: no groff warnings, and it renders as man shows it.
page="$prefix/share/man/man1/velmoray.1"
lint=$(groff -man -ww -z "$page" 2>&1)
[ -z "$lint" ] || fail "groff warns about the manual page: $lint"
shown=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
for heading in SYNOPSIS OPTIONS SIGNALS FILES SETTINGS; do
    grep -q "^$heading" <<<"$shown" || fail "the manual page has no $heading section"
done

# Staged for a package: the unit names the final prefix, the files sit under DESTDIR.
DESTDIR="$work/stage" cmake --install "$work/build" --prefix /opt/velmoray >"$work/stage.log" 2>&1 ||
    { cat "$work/stage.log"; fail "staged install"; }
expect_file "$work/stage/opt/velmoray/bin/velmoray"
grep -qx "ExecStart=/opt/velmoray/bin/velmoray -inifile /var/lib/velmoray/velmoray.ini" \
    "$work/stage/opt/velmoray/lib/systemd/system/velmoray.service" || fail "staged unit ExecStart"

# A build that holds the tray program installs it and its entry, which starts it from the prefix.
if [ -n "$desktop_build" ] && [ -x "$desktop_build/velmoray-desktop" ]; then
    dprefix="$work/desktop-prefix"
    cmake --install "$desktop_build" --prefix "$dprefix" >"$work/desktop.log" 2>&1 ||
        { cat "$work/desktop.log"; fail "install of the build with the tray program"; }
    expect_file "$dprefix/bin/velmoray-desktop"
    entry="$dprefix/share/applications/velmoray-desktop.desktop"
    expect_file "$entry"
    grep -qx "Exec=$dprefix/bin/velmoray-desktop -url %u" "$entry" || fail "desktop entry Exec: $(grep Exec= "$entry")"
fi
echo "install check passed"
