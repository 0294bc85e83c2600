#!/usr/bin/env bash
# End to end, desktop sharing between two users of the stand-in service on one machine, each
# with a virtual X display, a D-Bus session, a keyring and XDG folders of its own: A calls B,
# B answers, A shares its desktop; B's viewer connects through the service's repeater and shows
# A's screen (a solid colour painted on A's display is read back from B's display). B's click in
# the viewer reaches a window on A's display only while A grants control; A stops, and B's viewer
# hides. The two users are made contacts in the service's data before it starts; the client's
# questions (the invitation, the share and control consents) and the ring window are answered
# by the test. Each step prints its time; a failure names its step (E2E_KEEP=1 keeps the
# folder with the logs and pictures of both screens).
#   share_desktop.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION SCREEN-PROBE
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4 probe=$5

# Inside one user's keyring session: the remembered log-on, then the client.
if [ -n "${E2E_CLIENT:-}" ]; then
  unset E2E_CLIENT
  printf '%s\n' "$E2E_PASSWORD" | "$config" --url "$E2E_URL" --hub "$E2E_HUB" --key-file "$E2E_KEY" \
    --user "$E2E_USER" --password-stdin
  unset E2E_PASSWORD
  exec "$tavelo"
fi

for tool in Xvfb xdotool dbus-run-session gnome-keyring-daemon x11vnc sqlite3 pulseaudio; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/share-e2e.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${E2E_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

began=$(date +%s.%N)
step_name="start"
step() {
  step_name=$1
  awk -v now="$(date +%s.%N)" -v began="$began" -v name="$1" 'BEGIN { printf "[%6.1f s] %s\n", now - began, name }'
}
fail() {
  echo "FAILED at \"$step_name\": $*"
  echo "--- service log"; cat "$tmp/service.log" 2>/dev/null || true
  for log in "$tmp"/client-*.log; do echo "--- $(basename "$log")"; cat "$log"; done 2>/dev/null || true
  for u in a b; do
    echo "--- windows of $u"; DISPLAY=$(display_of $u) xdotool search --onlyvisible --name '.' getwindowname %@ 2>/dev/null || true
  done
  if [ -n "${E2E_KEEP:-}" ]; then
    DISPLAY=$display_a "$probe" shot "$tmp/fail-a.png" || true
    DISPLAY=$display_b "$probe" shot "$tmp/fail-b.png" || true
    echo "pictures in $tmp"
  fi
  exit 1
}
display_of() { if [ "$1" = a ]; then echo "$display_a"; else echo "$display_b"; fi; }
# xdotool on a user's display.
xdo() { local u=$1; shift; DISPLAY=$(display_of "$u") xdotool "$@"; }
# shellcheck source=../waits.sh
. "$(dirname "$0")/../waits.sh"
# shellcheck source=../sound.sh
. "$(dirname "$0")/../sound.sh"
# on USER COMMAND...: the command with the user's display.
on() { local u=$1; shift; DISPLAY=$(display_of "$u") "$@"; }
window_of() { xdo "$1" search --onlyvisible --name "$2" 2>/dev/null | head -1 || true; }
has_window() { [ -n "$(window_of "$1" "$2")" ]; }

# Two displays of their own.
step "two virtual displays"
# Each server takes the first free number and tells it (a number picked here could be taken
# at the same moment by another test's server).
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display-a" >/dev/null 2>&1 &
pids+=($!)
wait_for 30 test -s "$tmp/display-a" || fail "Xvfb did not start"
display_a=":$(head -1 "$tmp/display-a")"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display-b" >/dev/null 2>&1 &
pids+=($!)
wait_for 30 test -s "$tmp/display-b" || fail "Xvfb did not start"
display_b=":$(head -1 "$tmp/display-b")"

# The service with two accounts that are already each other's contacts.
step "the service with two contacts"
(umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F > "$tmp/key")
password_a=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
password_b=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
"$service" --data "$tmp/service" add-user a@example.it "$password_a" --nickname "Anna" >/dev/null
"$service" --data "$tmp/service" add-user b@example.it "$password_b" --nickname "Bruno" >/dev/null
db=$tmp/service/tavelo-service.sqlite
id_a=$(sqlite3 "$db" "SELECT id FROM accounts WHERE email = 'a@example.it'")
id_b=$(sqlite3 "$db" "SELECT id FROM accounts WHERE email = 'b@example.it'")
[ -n "$id_a" ] && [ -n "$id_b" ] || fail "no accounts in the service's data"
sqlite3 "$db" "INSERT INTO contacts (account_a, account_b) VALUES (min($id_a, $id_b), max($id_a, $id_b));
  CREATE TABLE IF NOT EXISTS subscriptions (from_account INTEGER NOT NULL, to_account INTEGER NOT NULL,
    PRIMARY KEY (from_account, to_account));
  INSERT INTO subscriptions VALUES ($id_a, $id_b), ($id_b, $id_a);" || fail "the contacts could not be written"
"$service" --data "$tmp/service" --key-file "$tmp/key" --listen 127.0.0.1:0 --hub-listen 127.0.0.1:0 \
  --repeater-listen 127.0.0.1:0 --media-listen 127.0.0.1:0 --log > "$tmp/addresses" 2> "$tmp/service.log" &
pids+=($!)
service_up() { [ "$(wc -l < "$tmp/addresses")" -ge 3 ]; }
wait_for 30 service_up || fail "the service did not start"
url=$(sed -n 1p "$tmp/addresses")
hub=$(sed -n 2p "$tmp/addresses")

# One user: XDG folders, a keyring session, a display and a sound server of its own (the call
# opens a microphone and a speaker).
start_client() {
  local u=$1 email=$2 password=$3 home=$tmp/$1
  mkdir -p "$home"/{home,config,data,cache,runtime,xdg}
  chmod 700 "$home/runtime"
  start_sound_server "$home/pulse" "$tmp/pulse-$u.log" || fail "no sound server for $u"
  pids+=("$sound_pid")
  env PULSE_SERVER="unix:$home/pulse/native" HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" XDG_CONFIG_DIRS="$home/xdg" DISPLAY="$(display_of "$u")" \
    E2E_CLIENT=1 E2E_PASSWORD="$password" E2E_URL="$url" E2E_HUB="$hub" E2E_KEY="$tmp/key" E2E_USER="$email" \
    "$keyring_session" "$home/keyring" "$0" "$tavelo" "$service" "$config" "$keyring_session" "$probe" \
    > "$tmp/client-$u.log" 2>&1 &
  pids+=($!)
}
# The terms of use, "Accetto" then "OK" (clicked again when the dialog stays for long: a click
# before the dialog has its place is lost), and the question of the other user's invitation,
# answered "Sì" (its default button), in either order.
log_on() {
  local u=$1 email=$2 terms box clicked=0 end=$((SECONDS + 90))
  while [ "$SECONDS" -lt "$end" ]; do
    terms=$(window_of "$u" "Condizioni d'uso del servizio")
    if [ -n "$terms" ] && [ "$SECONDS" -ge "$clicked" ]; then
      on "$u" click_terms "$terms"
      clicked=$((SECONDS + 20))
    fi
    box=$(window_of "$u" '^ATTENZIONE$')
    if [ -n "$box" ]; then
      xdo "$u" windowactivate --sync "$box" 2>/dev/null || xdo "$u" windowfocus --sync "$box" || true
      xdo "$u" key --clearmodifiers Return
      on "$u" wait_for 10 hidden "$box" || true
    fi
    grep -q "terms accepted: $email" "$tmp/service.log" && [ -z "$box" ] && has_window "$u" '^Tavelo 5\.00e$' && return 0
    sleep 0.1
  done
  fail "$u did not log on"
}

step "A logs on"
start_client a a@example.it "$password_a"
log_on a a@example.it
step "B logs on"
start_client b b@example.it "$password_b"
log_on b b@example.it

# A calls: the main window's call button (no window manager: the main window sits at 0,0),
# then B in the contact picker.
step "A calls B"
main_a=$(window_of a '^Tavelo 5\.00e$')
height_idle=$(xdo a getwindowgeometry "$main_a" | sed -n 's/.*Geometry: [0-9]*x//p')
xdo a mousemove --window "$main_a" 39 190 click 1
wait_for 30 has_window a "^Seleziona l'utente da chiamare" || fail "no contact picker"
on a give_focus "$(window_of a "^Seleziona l'utente da chiamare")" || fail "the contact picker takes no keyboard"
xdo a key --clearmodifiers Return

# B answers: "Accetta", left of the middle near the ring window's bottom.
step "B answers"
wait_for 60 has_window b '^WinRing$' || fail "no ring window for B"
on b answer_ring "$(window_of b '^WinRing$')" || fail "the ring window stayed"

# A's screen: one solid colour under everything the client shows.
step "A paints its screen"
DISPLAY=$display_a "$probe" paint 3CB371 > "$tmp/clicks-a.log" 2>/dev/null &
pids+=($!)
wait_for 30 grep -q shown "$tmp/clicks-a.log" || fail "the colour window did not show"
xdo a windowraise "$main_a" 2>/dev/null || true

# A shares: the main window's "S" button (56 px above its bottom; the window grows in a call),
# then "Sì" to the question.
step "A shares"
main_height() { xdo a getwindowgeometry "$main_a" | sed -n 's/.*Geometry: [0-9]*x//p'; }
in_call() { [ "$(main_height)" -gt "$height_idle" ]; }
wait_for 30 in_call || fail "A's main window shows no call"
# again while no question comes: the button may not be in its place yet in the grown window
for _ in 1 2 3; do
  xdo a mousemove --window "$main_a" 147 $(( $(main_height) - 56 )) click 1
  wait_for 15 has_window a '^Condivisione desktop' && break
done
has_window a '^Condivisione desktop' || fail "no question before sharing"
box=$(window_of a '^Condivisione desktop')
xdo a windowfocus --sync "$box" 2>/dev/null || true
xdo a key --clearmodifiers Return

step "B's viewer shows A's colour"
wait_for 60 has_window b '^Remote Desktop$' || fail "no viewer on B's display"
viewer=$(window_of b '^Remote Desktop$')
# The middle of the viewer's picture on B's screen (the viewer takes the shared size once connected).
viewer_middle() {
  local X Y WIDTH HEIGHT
  eval "$(xdo b getwindowgeometry --shell "$viewer" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
  px=$(( X + WIDTH / 2 )) py=$(( Y + HEIGHT / 2 + 20 ))
}
shows_colour() { viewer_middle; [ "$(DISPLAY=$display_b "$probe" pixel "$px" "$py")" = 3CB371 ]; }
wait_for 60 shows_colour || fail "B's viewer does not show A's colour (it shows $(DISPLAY=$display_b "$probe" pixel "$px" "$py"))"

# A's frame: its buttons sit in the header's right end, "K" (control), "[ ]" and "X" (stop).
frame=$(window_of a '^WinSharedDesktop$')
[ -n "$frame" ] || fail "no sharing frame on A's display"
frame_width=$(xdo a getwindowgeometry "$frame" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
clicks() { grep -c '^click' "$tmp/clicks-a.log" || true; }
b_clicks() { xdo b mousemove "$px" "$py" click 1; }
# control_told LENGTH: how many of A's messages of that length the hub passed to B (26 characters
# start B's control, 25 stop it).
control_told() { grep -cF "hub message to b@example.it from a@example.it: $1 characters" "$tmp/service.log" || true; }
told_more() { [ "$(control_told "$1")" -gt "$2" ]; }

viewer_middle
step "B's click before control does not reach A"
echo "viewer picture middle: $px,$py"
b_clicks
# a click that is not let through gives no sign: this is the time one let through would take
sleep 1
[ "$(clicks)" -eq 0 ] || fail "a click reached A's display without control"

step "A grants control"
xdo a mousemove --window "$frame" $(( frame_width - 83 )) 18 click 1
wait_for 30 has_window a '^Controllo desktop' || fail "no question before control"
box=$(window_of a '^Controllo desktop')
xdo a windowfocus --sync "$box" 2>/dev/null || true
xdo a key --clearmodifiers Return
question_gone() { ! has_window a '^Controllo desktop'; }
wait_for 30 question_gone || fail "the control question stayed"

step "B's click reaches A"
wait_for 30 told_more 26 0 || fail "B was not told that it has control"
clicked() { [ "$(clicks)" -ge 1 ]; }
# B takes the hub's word at a moment of its own: clicked again until one is let through
reached() { b_clicks; wait_for 5 clicked; }
wait_for 60 reached || fail "B's click did not reach A's display"

step "A withdraws control"
before=$(clicks) stops=$(control_told 25)
xdo a mousemove --window "$frame" $(( frame_width - 83 )) 18 click 1
wait_for 30 told_more 25 "$stops" || fail "B was not told that its control ended"
# B takes the hub's word at a moment of its own and shows no sign of it
sleep 1
b_clicks
# a click that is not let through gives no sign: this is the time one let through would take
sleep 2
[ "$(clicks)" -eq "$before" ] || fail "a click reached A's display after control was withdrawn"

step "A stops, B's viewer hides"
xdo a mousemove --window "$frame" $(( frame_width - 23 )) 18 click 1
viewer_gone() { ! has_window b '^Remote Desktop$'; }
wait_for 60 viewer_gone || fail "B's viewer stayed"

echo "PASSED in $(awk -v now="$(date +%s.%N)" -v began="$began" 'BEGIN { printf "%.1f", now - began }') s"
