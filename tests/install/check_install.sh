#!/usr/bin/env bash
# The installation: `cmake --install BUILD --prefix TMP` puts the programs, the sounds, the
# launcher, the icons, the session bus's activation file and the automation object's interface
# file in their places, the launcher passes desktop-file-validate, both name the installed
# program, and that program runs.
# usage: check_install.sh BUILD_DIR SOUNDS_DIR
set -euo pipefail
build=$1
sounds=$2

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

for p in tavelo tavelo-config tavelo-service; do
  [ -x "$prefix/bin/$p" ] || fail "bin/$p missing"
done
for s in "$sounds"/*.wav; do
  cmp -s "$s" "$prefix/share/tavelo/$(basename "$s")" || fail "share/tavelo/$(basename "$s") missing or different"
done

# Each icon is a PNG of its size (width and height from the IHDR chunk).
for size in 16 22 24 32 48 64 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/tavelo.png"
  [ -f "$icon" ] || fail "icon $size missing"
  [ "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "icon $size is not a PNG"
  dims=$(od -An -tu1 -j16 -N8 "$icon" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "icon $size is $dims"
done

desktop="$prefix/share/applications/tavelo.desktop"
[ -f "$desktop" ] || fail "tavelo.desktop missing"
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate missing: run scripts/install-deps"
desktop-file-validate "$desktop" || fail "tavelo.desktop does not validate"
grep -qx "Name=Tavelo" "$desktop" || fail "no Name=Tavelo"
grep -qx "Exec=$prefix/bin/tavelo" "$desktop" || fail "Exec does not name the installed program: $(grep ^Exec= "$desktop")"
grep -qx "Icon=tavelo" "$desktop" || fail "no Icon=tavelo"
grep -qx "Categories=Network;InstantMessaging;" "$desktop" || fail "categories"

service="$prefix/share/dbus-1/services/it.quisma.Tavelo.service"
grep -qx "Name=it.quisma.Tavelo" "$service" || fail "activation file: no name"
grep -qx "Exec=$prefix/bin/tavelo -AUTOMATION" "$service" || fail "activation file: $(grep ^Exec= "$service")"

# The automation object's interface for the developers of other programs: its eleven methods,
# every argument and result named.
iface="$prefix/share/dbus-1/interfaces/it.quisma.Tavelo.IOLETavelo.xml"
[ -f "$iface" ] || fail "the interface file is not installed"
grep -q '<interface name="it.quisma.Tavelo.IOLETavelo">' "$iface" || fail "the interface file names no interface"
[ "$(grep -c '<method name="Ole' "$iface")" -eq 11 ] || fail "the interface file has $(grep -c '<method ' "$iface") methods"
[ "$(grep -c '<arg ' "$iface")" -eq "$(grep -c '<arg name="a[A-Za-z]*" ' "$iface")" ] || fail "an argument without a name"

out=$("$prefix/bin/tavelo-config" --help </dev/null) || fail "installed tavelo-config --help exits $?"
case "$out" in "uso: tavelo-config "*) ;; *) fail "installed tavelo-config --help: $out" ;; esac
echo "installed in $prefix: ok"
