#!/usr/bin/env bash
# End to end, under a real window manager (openbox) on a virtual display: the program starts
# with its main window at the position a previous run saved, and a right-click in the window
# opens its menu where the pointer is.
#   menu_at_pointer.sh TAVELO TAVELO-CONFIG
# Exit 77 (skipped) when Xvfb, openbox or xdotool is missing.
set -euo pipefail
tavelo=$1 config=$2

for tool in Xvfb openbox xdotool; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
done
tmp=$(mktemp -d)
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache \
  XDG_RUNTIME_DIR=$tmp/runtime XDG_CONFIG_DIRS=$tmp/xdg
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_DIRS"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
# shellcheck source=waits.sh
. "$(dirname "$0")/waits.sh"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  remove_folder "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  echo "--- client log"; cat "$tmp/client.log" 2>/dev/null || true
  exit 1
}

start_wm_display 1280x800 || { pids+=("${wm_pids[@]}"); fail "no display with openbox"; }
pids+=("${wm_pids[@]}")

# No service: the program starts without logging on, its main window where a run left it.
"$config" --url http://127.0.0.1:1 >/dev/null
ini=$XDG_CONFIG_HOME/QUISMA/HKEY_CURRENT_USER.ini
[ "$(grep '^\[' "$ini" | tail -1)" = "[SOFTWARE]" ] || fail "unexpected settings file"
printf '%s\n' 'QUISMA\Tavelo\5.00\Parameters="<Tavelo PARLOGON=\"2\" MainLeft=\"700\" MainTop=\"400\"/>"' >> "$ini"

"$tavelo" > "$tmp/client.log" 2>&1 &
client=$!
pids+=($client)
main_at_place() {
  main=$(xdotool search --onlyvisible --name '^Tavelo 5\.00e$' 2>/dev/null | head -1)
  [ -n "$main" ] && xdotool getwindowgeometry "$main" | grep -q 'Position: 700,400'
}
wait_for 60 main_at_place || fail "the main window is not at its saved place"

xdotool mousemove --window "$main" 80 100 click 3
menu_shown() {
  menu=$(xdotool search --onlyvisible --pid "$client" 2>/dev/null | grep -vx "$main" | head -1)
  [ -n "$menu" ]
}
wait_for 30 menu_shown || fail "no menu on a right-click"
at=$(xdotool getwindowgeometry "$menu" | sed -n 's/.*Position: \([0-9]*,[0-9]*\).*/\1/p')
pointer=$(xdotool getmouselocation | sed -n 's/x:\([0-9]*\) y:\([0-9]*\).*/\1,\2/p')
[ "$at" = "$pointer" ] || fail "the menu opened at $at, the pointer is at $pointer"
xdotool key Escape
echo "PASSED"
