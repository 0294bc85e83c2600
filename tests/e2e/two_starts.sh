#!/usr/bin/env bash
# End to end, on a virtual X display with a D-Bus session and an unlocked keyring of its own:
# a fresh account, its password kept through the client's credential store, the stand-in
# service and the client; the client logs on by itself, the terms are accepted in their
# dialog, the main window "Tavelo 5.00e" shows and the service sees the log-on; a second
# start of the client ends at once while the first stays. Then the ways out: no notification
# area runs, so "Chiudi" is on the main window's right-click menu, and choosing it ends the
# client with a log-off at the service; a client started again is ended by SIGTERM, again
# with a log-off.
#   two_starts.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION
# Exit 77 (skipped) when Xvfb, xdotool, dbus-run-session or gnome-keyring-daemon is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4

for tool in Xvfb xdotool dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
done

# shellcheck source=waits.sh
. "$(dirname "$0")/waits.sh"
own_session "$keyring_session" "$0" "$@"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  echo "--- service log"; cat "$tmp/service.log" 2>/dev/null || true
  for log in "$tmp"/client*.log; do echo "--- $(basename "$log")"; cat "$log"; done 2>/dev/null || true
  echo "--- windows"; xdotool search --onlyvisible --name '.' getwindowname %@ 2>/dev/null || true
  exit 1
}

# A display of its own: the server takes the first free number and tells it (a number picked
# here could be taken at the same moment by another test's server).
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
pids+=($!)
wait_for 30 test -s "$tmp/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$tmp/display")"

# The service with an account of its own, on free ports.
(umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F > "$tmp/key")
password=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
"$service" --data "$tmp/service" add-user e2e@example.it "$password" --nickname "E2E" >/dev/null
"$service" --data "$tmp/service" --key-file "$tmp/key" --listen 127.0.0.1:0 --hub-listen 127.0.0.1:0 --repeater-listen 127.0.0.1:0 --log \
  > "$tmp/addresses" 2> "$tmp/service.log" &
pids+=($!)
service_up() { [ "$(wc -l < "$tmp/addresses")" -ge 2 ]; }
wait_for 30 service_up || fail "the service did not start"
url=$(sed -n 1p "$tmp/addresses")
hub=$(sed -n 2p "$tmp/addresses")

# The client's settings and the remembered log-on, through the client's own layers.
printf '%s\n' "$password" | "$config" --url "$url" --hub "$hub" --key-file "$tmp/key" \
  --user e2e@example.it --password-stdin || fail "the password could not be stored"

"$tavelo" > "$tmp/client1.log" 2>&1 &
first=$!
pids+=($first)

# window_named PID NAME-REGEX: true with the first visible window of that name in $window;
# fails the test once the process PID has ended.
window_named() {
  window=$(xdotool search --onlyvisible --name "$2" 2>/dev/null | head -1)
  [ -n "$window" ] || { kill -0 "$1" 2>/dev/null || fail "the client ended"; false; }
}
accepted() { grep -qE '^[^ ]+ terms accepted: e2e@example.it' "$tmp/service.log"; }

# The terms of use come first: accept them in their dialog (640 x 520), again while it stays
# without the service seeing the acceptance (a click before the dialog has its place is lost).
wait_for 60 window_named "$first" "Condizioni d'uso del servizio" || fail "no terms dialog"
terms=$window
for _ in 1 2 3; do
  click_terms "$terms"
  wait_for 20 accepted && break
  shown "$terms" || break
done

# The main window and the log-on as the service saw it.
wait_for 60 accepted || fail "the terms were not accepted"
wait_for 60 window_named "$first" '^Tavelo 5\.00e$' || fail "no main window"
grep -qE '^[^ ]+ log-on: e2e@example.it' "$tmp/service.log" || fail "the service saw no log-on"
wait_for 30 grep -qE '^[^ ]+ media log-on: e2e@example.it' "$tmp/service.log" || fail "the media hub saw no log-on"
xdotool search --onlyvisible --name '^Tavelo 5\.00e$' >/dev/null || fail "no main window"

# A second start ends by itself, and the first goes on.
start=$(date +%s)
timeout 60 "$tavelo" > "$tmp/client2.log" 2>&1 || fail "the second start did not end by itself (status $?)"
kill -0 "$first" 2>/dev/null || fail "the first instance ended"
[ "$(xdotool search --onlyvisible --name '^Tavelo 5\.00e$' | wc -l)" -eq 1 ] || fail "a second main window"
if [ -n "${E2E_SCREENSHOT:-}" ]; then
  sleep 1; /usr/bin/import -window root "$E2E_SCREENSHOT"
fi

ended_process() { ! kill -0 "$1" 2>/dev/null; }
# Waits up to 60 s for the process to end; its status in $ended.
wait_end() {
  wait_for 60 ended_process "$1" || return 1
  ended=0; wait "$1" || ended=$?
}
log_offs() { grep -cE '^[^ ]+ log-off: e2e@example.it$' "$tmp/service.log" || true; }

# "Chiudi" through the main window's right-click menu: the monitor area, then the last item
# of the menu that pops up, chosen with the keyboard (the menu grabs it).
[ "$(log_offs)" -eq 0 ] || fail "a log-off before the client was closed"
main=$(xdotool search --onlyvisible --name '^Tavelo 5\.00e$' | head -1)
xdotool mousemove --window "$main" 80 100 click 3
menu_shown() { [ "$(xdotool search --onlyvisible --pid "$first" 2>/dev/null | wc -l)" -ge 2 ]; }
wait_for 30 menu_shown || fail "no menu on a right-click"
# the shown menu has the keyboard: the two keys reach it in their order
xdotool key Up
xdotool key Return
wait_end "$first" || fail "Chiudi did not end the client"
[ "$ended" -eq 0 ] || fail "the client ended with status $ended after Chiudi"
log_offs_reach() { [ "$(log_offs)" -ge "$1" ]; }
wait_for 30 log_offs_reach 1
[ "$(log_offs)" -eq 1 ] || fail "the service saw no log-off after Chiudi"

# Started again, it logs on by itself; SIGTERM ends it the same way.
"$tavelo" > "$tmp/client3.log" 2>&1 &
third=$!
pids+=($third)
second_log_on() {
  [ "$(grep -cE '^[^ ]+ log-on: e2e@example.it' "$tmp/service.log")" -ge 2 ] ||
    { kill -0 "$third" 2>/dev/null || fail "the third start ended"; false; }
}
wait_for 60 second_log_on || fail "no log-on after the third start"
wait_for 60 window_named "$third" '^Tavelo 5\.00e$' || fail "no main window after the third start"
kill -TERM "$third"
wait_end "$third" || fail "SIGTERM did not end the client"
[ "$ended" -eq 0 ] || fail "the client ended with status $ended after SIGTERM"
wait_for 30 log_offs_reach 2
[ "$(log_offs)" -eq 2 ] || fail "the service saw no log-off after SIGTERM"

echo "--- service log"; cat "$tmp/service.log"
echo "--- second start"; cat "$tmp/client2.log"
echo "PASSED in $(( $(date +%s) - start )) s after the second start"
