#!/usr/bin/env bash
# End to end, what a new user meets first, under a real window manager (openbox) on a virtual
# display with a D-Bus session and an unlocked keyring of its own, against the stand-in service:
#   places     on screens of 1600x900 and 1920x1080: the log-on dialog that the automatic
#              log-on opens (no password remembered), and a box at start-up (no integrity key),
#              each centred over the main window where the window manager put it
#   password   a wrong password typed in the log-on dialog, the refusal closed with Return,
#              then the right one typed: it replaces the wrong one, and the user is logged on
#   outage     an operator logged on with the password remembered, the service stops and
#              comes back on the same ports: one box for the outage, and the program logs on
#              again by itself, with the operator's console
#   keyboard   without a mouse: the log-on typed, the terms accepted, the chat opened from the
#              Menu key's menu, and "Chiudi" chosen from it, with a log-off at the service
#   first_steps.sh MODE TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION
# Exit 77 (skipped) when Xvfb, openbox, xdotool, dbus-run-session or gnome-keyring-daemon is
# missing.
set -euo pipefail
mode=$1 tavelo=$2 service=$3 config=$4 keyring_session=$5

for tool in Xvfb openbox xdotool xwininfo dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
done

# shellcheck source=waits.sh
. "$(dirname "$0")/waits.sh"
own_session "$keyring_session" "$0" "$@"

pids=()
display_pids=()
service_pid=
client=
cleanup() {
  [ -n "$client" ] && kill "$client" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  for p in "${pids[@]}" "${display_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

started=$(date +%s%N)
current=start
ms() { echo $(( ($(date +%s%N) - started) / 1000000 )); }
step() { current=$1; echo "[$(ms) ms] step: $1"; }
fail() {
  echo "FAILED at step '$current' ($(ms) ms): $*"
  echo "--- windows"; xdotool search --onlyvisible --name '.' 2>/dev/null | while read -r w; do
    echo "$w $(xdotool getwindowname "$w" 2>/dev/null) $(xdotool getwindowgeometry "$w" 2>/dev/null | tr '\n' ' ')"; done || true
  echo "--- service log"; cat "$tmp/service.log" 2>/dev/null || true
  echo "--- client log"; cat "$tmp/client.log" 2>/dev/null || true
  exit 1
}

# start_display WIDTHxHEIGHT: a virtual display of that size with openbox running on it, in
# place of the one before.
start_display() {
  local p
  for p in "${display_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  start_wm_display "$1" || fail "no display with openbox"
  display_pids=("${wm_pids[@]}")
}

# The service with an account of its own; start_service ADDRESS HUB starts it on those
# addresses (port 0: a free one) and leaves them in $url and $hub.
(umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F > "$tmp/key")
password=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
# An operator of the maker's services for the outage: an operator had two boxes for one.
operator=()
[ "$mode" != outage ] || operator=(--operator)
printf '%s\n' "$password" | "$service" --data "$tmp/service" add-user e2e@example.it --password-stdin --nickname "E2E" "${operator[@]}" >/dev/null
printf '%s\n' "pw-friend" | "$service" --data "$tmp/service" add-user friend@example.it --password-stdin --nickname "Friend" >/dev/null
start_service() {
  : > "$tmp/addresses"
  "$service" --data "$tmp/service" --key-file "$tmp/key" --listen "$1" --hub-listen "$2" \
    --repeater-listen 127.0.0.1:0 --media-listen 127.0.0.1:0 --log > "$tmp/addresses" 2>> "$tmp/service.log" &
  service_pid=$!
  service_up() { [ "$(wc -l < "$tmp/addresses")" -ge 2 ] || { kill -0 "$service_pid" 2>/dev/null || fail "the service ended"; false; }; }
  wait_for 30 service_up || fail "the service did not start"
  url=$(sed -n 1p "$tmp/addresses")
  hub=$(sed -n 2p "$tmp/addresses")
}
start_service 127.0.0.1:0 127.0.0.1:0

ini=$XDG_CONFIG_HOME/QUISMA/HKEY_CURRENT_USER.ini
# settings [--password] [--no-key]: the client's settings, the user name remembered, the
# password too with --password, and the terms already accepted at the service (they are not
# what these steps are about).
settings() {
  rm -rf "$XDG_CONFIG_HOME/QUISMA"
  local args=(--url "$url" --hub "$hub" --user e2e@example.it)
  [ "${2:-}" = --no-key ] || [ "${1:-}" = --no-key ] || args+=(--key-file "$tmp/key")
  if [ "${1:-}" = --password ]; then
    printf '%s\n' "$password" | "$config" "${args[@]}" --password-stdin || fail "the settings could not be written"
  else
    "$config" "${args[@]}" >/dev/null || fail "the settings could not be written"
  fi
}

start_client() {
  "$tavelo" > "$tmp/client.log" 2>&1 &
  client=$!
}
stop_client() {
  [ -n "$client" ] || return 0
  kill -TERM "$client" 2>/dev/null || true
  wait_for 60 bash -c "! kill -0 $client 2>/dev/null" || fail "the client did not end"
  wait "$client" 2>/dev/null || true
  client=
}

# window_named NAME-REGEX: the first visible window of that name in $window; fails the test
# once the client has ended.
window_named() {
  window=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
  [ -n "$window" ] || { kill -0 "$client" 2>/dev/null || fail "the client ended"; false; }
}
# geometry WINDOW: "X Y W H" of the window as the X server has it now.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
    /^ *Width:/ {w=$2} /^ *Height:/ {h=$2} END {print x, y, w, h}'
}
# centred_over INNER OUTER: the middle of INNER lies within 40 pixels of OUTER's (a window
# manager's frame around a box moves its client area by its title bar).
centred_over() {
  local ix iy iw ih ox oy ow oh dx dy
  read -r ix iy iw ih < <(geometry "$1")
  read -r ox oy ow oh < <(geometry "$2")
  dx=$(( (ix + iw / 2) - (ox + ow / 2) )); dy=$(( (iy + ih / 2) - (oy + oh / 2) ))
  placed="at $ix,$iy ${iw}x${ih}, the main window at $ox,$oy ${ow}x${oh}"
  [ "${dx#-}" -le 40 ] && [ "${dy#-}" -le 40 ]
}
main_window() { window_named '^Tavelo 5\.00e$' && main=$window; }
# main_placed: the main window is on the screen where openbox put it, away from the corner
# (the program asks for none: openbox centres it).
main_placed() { main_window && shown "$main" && read -r mx my _ _ < <(geometry "$main") && [ "$mx" -gt 0 ] && [ "$my" -gt 0 ]; }
logged() { grep -qF -- "$1" "$tmp/service.log"; }
count_logged() { grep -cF -- "$1" "$tmp/service.log" || true; }
accept_terms() {
  wait_for 60 window_named "Condizioni d'uso del servizio" || fail "no terms dialog"
  local terms=$window
  for _ in 1 2 3; do
    give_focus "$terms" || true
    click_terms "$terms"
    wait_for 20 logged "terms accepted: e2e@example.it" && return 0
    shown "$terms" || break
  done
  wait_for 20 logged "terms accepted: e2e@example.it" || fail "the terms were not accepted"
}
# type_into WINDOW TEXT: the text typed where the window has its keyboard focus.
type_into() { xdotool type --delay 20 "$2"; }

case "$mode" in
places)
  for size in 1600x900 1920x1080; do
    start_display "$size"
    step "$size: the log-on dialog of the automatic log-on"
    settings
    start_client
    wait_for 60 main_placed || fail "no main window"
    wait_for 60 window_named '^Connetti \.\.\.$' || fail "no log-on dialog"
    dialog=$window
    wait_for 30 shown "$dialog" || fail "the log-on dialog is not shown"
    wait_for 10 centred_over "$dialog" "$main" || fail "the log-on dialog is not centred over the main window: $placed"
    echo "$size: log-on dialog $placed"
    stop_client

    step "$size: a box at start-up"
    settings --no-key
    start_client
    wait_for 60 window_named '^ERRORE$' || fail "no box at start-up"
    box=$window
    wait_for 60 main_placed || fail "no main window"
    wait_for 10 centred_over "$box" "$main" || fail "the box is not centred over the main window: $placed"
    echo "$size: box $placed"
    stop_client
  done
  ;;
password)
  start_display 1600x900
  settings
  start_client
  step "a wrong password, then the right one"
  # answer_log_on TEXT: typed into the log-on dialog once it has the keyboard, then Return.
  answer_log_on() {
    wait_for 60 window_named '^Connetti \.\.\.$' || fail "no log-on dialog"
    dialog=$window
    wait_for 30 focused "$dialog" || give_focus "$dialog" || fail "the log-on dialog has no keyboard"
    type_into "$dialog" "$1"
    xdotool key Return
  }
  answer_log_on "wrong-$password"
  wait_for 60 logged "log-on failed: e2e@example.it" || fail "the service saw no failed log-on"
  wait_for 60 window_named '^ATTENZIONE$' || fail "no box for the refusal"
  refusal=$window
  wait_for 30 focused "$refusal" || give_focus "$refusal" || fail "the refusal has no keyboard"
  xdotool key Return
  wait_for 30 hidden "$refusal" || fail "the refusal did not close"
  answer_log_on "$password"
  wait_for 60 logged "log-on: e2e@example.it" || fail "the right password typed over the wrong one did not log on"
  [ "$(count_logged "log-on failed: e2e@example.it")" -eq 1 ] || fail "a second failed log-on"
  ;;
outage)
  start_display 1600x900
  settings --password
  start_client
  step "logged on by itself"
  accept_terms
  wait_for 60 logged "media log-on: e2e@example.it" || fail "no log-on"
  wait_for 60 main_window || fail "no main window"
  wait_for 60 window_named '^Configurazione Operatore Quisma$' || fail "no operator console"
  console=$window
  # beside the main window, not over it
  beside() {
    local cx cy cw ch mx my mw mh
    read -r cx cy cw ch < <(geometry "$console")
    read -r mx my mw mh < <(geometry "$main")
    placed="the console at $cx,$cy ${cw}x${ch}, the main window at $mx,$my ${mw}x${mh}"
    [ $((cx + cw)) -le "$mx" ] || [ "$cx" -ge $((mx + mw)) ]
  }
  wait_for 10 beside || fail "the operator console covers the main window: $placed"
  echo "$placed"
  step "the service stops"
  port=${url##*:}
  hub_port=${hub##*:}
  kill -TERM "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  service_pid=
  # The program notices, and says so in a box.
  wait_for 60 window_named '^(ERRORE|ATTENZIONE)$' || fail "no box for the outage"
  box=$window
  echo "the box: $(grep -m1 '^box ' "$tmp/client.log" || true)"
  wait_for 30 focused "$box" || give_focus "$box" || fail "the box has no keyboard"
  xdotool key Return
  wait_for 30 hidden "$box" || fail "the box did not close"
  step "the service comes back"
  start_service "127.0.0.1:$port" "127.0.0.1:$hub_port"
  wait_for 60 logged "media log-on: e2e@example.it" || fail "the program did not log on again"
  [ "$(count_logged "log-on: e2e@example.it")" -ge 2 ] || fail "no second log-on at the service"
  wait_for 60 window_named '^Configurazione Operatore Quisma$' || fail "no operator console after the log-on"
  boxes=$(grep -c '^box ' "$tmp/client.log" || true)
  [ "$boxes" -eq 1 ] || fail "$boxes boxes for one outage: $(grep '^box ' "$tmp/client.log" | tr '\n' '|')"
  ;;
keyboard)
  start_display 1600x900
  settings
  start_client
  step "log on with the keyboard"
  wait_for 60 window_named '^Connetti \.\.\.$' || fail "no log-on dialog"
  dialog=$window
  wait_for 30 focused "$dialog" || fail "the log-on dialog did not take the keyboard"
  type_into "$dialog" "$password"
  xdotool key Return
  wait_for 60 logged "log-on: e2e@example.it" || fail "no log-on"
  step "the terms with the keyboard"
  wait_for 60 window_named "Condizioni d'uso del servizio" || fail "no terms dialog"
  terms=$window
  wait_for 30 focused "$terms" || fail "the terms dialog did not take the keyboard"
  # From the text to the first choice ("Accetto"), chosen with Space; then OK by its key.
  xdotool key Tab space alt+o
  wait_for 30 logged "terms accepted: e2e@example.it" || fail "the terms were not accepted with the keyboard"
  wait_for 60 logged "media log-on: e2e@example.it" || fail "no media log-on"
  wait_for 60 main_window || fail "no main window"
  wait_for 30 focused "$main" || fail "the main window does not have the keyboard"
  step "the chat from the Menu key's menu"
  menu_shown() { [ "$(xdotool search --onlyvisible --pid "$client" 2>/dev/null | wc -l)" -ge 2 ]; }
  # A person whose key did nothing presses it again: under load the first press, just after
  # the main window took the keyboard, was sometimes lost (cause not found).
  menu_key() { xdotool key Menu; wait_for 10 menu_shown || { xdotool key Menu; wait_for 30 menu_shown; }; }
  menu_key || fail "no menu on the Menu key"
  # From the bottom: "Chiudi", "@crewDrive ...", then "Invia messaggio ...".
  xdotool key Up Up Up Return
  wait_for 30 window_named '^(Chat di Tavelo|E2E)$' || fail "the chat did not open"
  chat=$window
  wait_for 30 focused "$chat" || give_focus "$chat" || fail "the chat has no keyboard"
  step "quit with the keyboard"
  give_focus "$main" || fail "the main window takes no keyboard"
  menu_key || fail "no menu on the Menu key"
  xdotool key Up Return
  wait_for 60 bash -c "! kill -0 $client 2>/dev/null" || fail "Chiudi did not end the client"
  client=
  wait_for 30 logged "log-off: e2e@example.it" || fail "no log-off"
  ;;
*)
  echo "usage: first_steps.sh places|password|outage|keyboard TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION" >&2
  exit 2
  ;;
esac
echo "PASSED ($mode) in $(ms) ms"
