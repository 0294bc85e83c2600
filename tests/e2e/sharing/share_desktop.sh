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
# Around that, what another program of the machine could do to the sharing, and what the two
# users must get: A's sharing server listens on no port; a program that reads every command
# line meanwhile learns nothing of the call's block or tokens; a connection with the sharer's
# own block (taken from the hub's records, through a relay in front of the hub) gets nothing,
# whether A's server waits for B (B is held stopped meanwhile) or the two are paired; what B
# types with control arrives on A whole, with no key left down; A's display is larger than the
# old screens (2560x1440) and reaches B whole in full screen; and a kill -9 of A's program
# takes its sharing server with it.
#   share_desktop.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION SCREEN-PROBE SHARING-SPY
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4 probe=$5 spy=$6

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
  [ -z "${client_b:-}" ] || kill -CONT "$client_b" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${E2E_KEEP:-}" ] || remove_folder "$tmp"
}
trap cleanup EXIT
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

began=$(date +%s.%N)
step_name="start"
# shellcheck source=../waits.sh
. "$(dirname "$0")/../waits.sh"
# shellcheck source=../sound.sh
. "$(dirname "$0")/../sound.sh"
# shellcheck source=../two_clients.sh
. "$(dirname "$0")/../two_clients.sh"
two_displays 2560x1440
service_with_two_contacts
repeater=$(sed -n 3p "$tmp/addresses")
# Each user reaches the hub through a relay of the test's own that keeps what the hub sends.
for u in a b; do
  "$spy" tap "$hub" "$tmp/hub-$u.rec" > "$tmp/tap-$u" 2>/dev/null &
  pids+=($!)
  wait_for 30 test -s "$tmp/tap-$u" || fail "the relay in front of the hub did not start"
done

# One user: XDG folders, a keyring session, a display and a sound server of its own (the call
# opens a microphone and a speaker).
start_client() {
  local u=$1 email=$2 password=$3 home=$tmp/$1 hub
  hub=$(head -1 "$tmp/tap-$u")
  mkdir -p "$home"/{home,config,data,cache,runtime,xdg}
  chmod 700 "$home/runtime"
  start_sound_server "$home/pulse" "$tmp/pulse-$u.log" || fail "no sound server for $u"
  pids+=("$sound_pid")
  env PULSE_SERVER="unix:$home/pulse/native" HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" XDG_CONFIG_DIRS="$home/xdg" DISPLAY="$(display_of "$u")" \
    E2E_CLIENT=1 E2E_PASSWORD="$password" E2E_URL="$url" E2E_HUB="$hub" E2E_KEY="$tmp/key" E2E_USER="$email" \
    "$keyring_session" "$home/keyring" "$0" "$tavelo" "$service" "$config" "$keyring_session" "$probe" "$spy" \
    > "$tmp/client-$u.log" 2>&1 &
  pids+=($!)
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

# What the machine shows of A's program and its sharing server.
# client_pid USER: the user's program, found by its display.
client_pid() {
  local p comm
  for p in /proc/[0-9]*; do
    { read -r comm < "$p/comm"; } 2>/dev/null || continue
    [ "$comm" = tavelo ] || continue
    if grep -qzxF "DISPLAY=$(display_of "$1")" "$p/environ" 2>/dev/null; then
      echo "${p#/proc/}"
      return 0
    fi
  done
  return 1
}
# x11vnc_pids: the x11vnc processes on A's display (the server and its remote requests).
x11vnc_pids() {
  local p comm
  for p in /proc/[0-9]*; do
    { read -r comm < "$p/comm"; } 2>/dev/null || continue
    [ "$comm" = x11vnc ] || continue
    if grep -qzxF -- "$display_a" "$p/cmdline" 2>/dev/null; then echo "${p#/proc/}"; fi
  done
}
server_runs() { [ -n "$(x11vnc_pids)" ]; }
no_server() { ! server_runs; }
# tcp_of STATE: the lines of /proc/net/tcp and tcp6 of the sockets of A's x11vnc in that state
# (0A listening, 01 connected).
tcp_of() {
  local p inodes
  inodes=$(for p in $(x11vnc_pids); do find "/proc/$p/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null || true; done |
    tr -dc '0-9\n' | tr '\n' ' ')
  awk -v state="$1" -v inodes=" $inodes " 'FNR > 1 && $4 == state && index(inodes, " " $10 " ")' /proc/net/tcp /proc/net/tcp6
}
repeater_port=$(printf ':%04X' "${repeater##*:}")
# The repeater has taken the block of A's server and holds the server waiting: its end of the
# connection has the server's greeting unread, which comes right after the 250-byte block.
server_waits() {
  local peer unread
  peer=$(tcp_of 01 | awk -v rep="$repeater_port" 'substr($3, length($3) - 4) == rep { print substr($2, length($2) - 4); exit }')
  [ -n "$peer" ] || return 1
  unread=$(awk -v rep="$repeater_port" -v peer="$peer" 'FNR > 1 && $4 == "01" && substr($2, length($2) - 4) == rep &&
    substr($3, length($3) - 4) == peer { split($5, q, ":"); print q[2]; exit }' /proc/net/tcp /proc/net/tcp6)
  [ -n "$unread" ] && [ $((16#$unread)) -gt 0 ] && [ $((16#$unread)) -lt 250 ]
}
# sharing_uid USER: the call id and uid (with the user's token) of the sharing call in what the
# hub sent the user.
sharing_uid() {
  grep -o 'call_id=\\"[0-9]*\\" call_uid=\\"[0-9A-Fa-f-]*\\" call_type=\\"1\\"' "$tmp/hub-$1.rec" 2>/dev/null |
    tr -d '\\"' | sed -n '1s/^call_id=\([0-9]*\) call_uid=\([^ ]*\) .*/\1 \2/p'
}
# knocked_away: a connection with the sharer's block, as a program that had seen it would make,
# gets nothing and is closed (the block goes on standard input, not on a command line).
knocked_away() {
  local answer
  answer=$(printf '%s' "ID:$call_id-$uid_a" | "$spy" knock "$repeater" 30) || fail "no connection to the repeater"
  [ "$answer" = "closed 0" ] || fail "a connection with the sharer's block was let in ($answer)"
}

# A shares: the main window's "S" button (56 px above its bottom; the window grows in a call),
# then "Sì" to the question.
main_height() { xdo a getwindowgeometry "$main_a" | sed -n 's/.*Geometry: [0-9]*x//p'; }
in_call() { [ "$(main_height)" -gt "$height_idle" ]; }
share() {
  local box
  # again while no question comes: the button may not be in its place yet in the grown window
  for _ in 1 2 3; do
    xdo a mousemove --window "$main_a" 147 $(( $(main_height) - 56 )) click 1
    wait_for 15 has_window a '^Condivisione desktop' && break
  done
  has_window a '^Condivisione desktop' || fail "no question before sharing"
  box=$(window_of a '^Condivisione desktop')
  xdo a windowfocus --sync "$box" 2>/dev/null || true
  xdo a key --clearmodifiers Return
}

step "A shares while B is held stopped; every command line is read meanwhile"
wait_for 30 in_call || fail "A's main window shows no call"
"$spy" cmdlines "$tmp/cmdlines" &
scanner=$!
pids+=("$scanner")
wait_for 30 test -s "$tmp/cmdlines" || fail "the command lines are not read"
client_b=$(client_pid b) || fail "B's program is not found"
kill -STOP "$client_b"
share
wait_for 60 server_waits || fail "A's sharing server does not wait at the repeater"

step "the sharer's block, used by another program, gets nothing while A's server waits for B"
read -r call_id uid_a <<< "$(sharing_uid a)"
[ ${#uid_a} -eq 69 ] || fail "no sharing call with A's token in what the hub sent A (\"$uid_a\")"
knocked_away

step "B goes on; its viewer shows A's colour"
kill -CONT "$client_b"
wait_for 60 has_window b '^Remote Desktop$' || fail "no viewer on B's display"
viewer=$(window_of b '^Remote Desktop$')
# The middle of the viewer's picture on B's screen (the viewer takes the shared size once connected).
viewer_geometry() { xdo b getwindowgeometry --shell "$viewer" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$'; }
viewer_middle() {
  local X Y WIDTH HEIGHT
  eval "$(viewer_geometry)"
  px=$(( X + WIDTH / 2 )) py=$(( Y + HEIGHT / 2 + 20 ))
}
shows_colour() { viewer_middle; [ "$(DISPLAY=$display_b "$probe" pixel "$px" "$py")" = 3CB371 ]; }
wait_for 60 shows_colour || fail "B's viewer does not show A's colour (it shows $(DISPLAY=$display_b "$probe" pixel "$px" "$py"))"

step "no command line and no log line held the call's block or a token"
kill "$scanner"
read -r _ uid_b <<< "$(sharing_uid b)"
[ ${#uid_b} -eq 69 ] || fail "no sharing call with B's token in what the hub sent B (\"$uid_b\")"
# the call's uid (which the block holds), then each party's token; looked for from a file, so
# that no command line of the test holds them either
printf '%s\n' "${uid_a:0:36}" "${uid_a:37}" "${uid_b:37}" > "$tmp/secrets"
if grep -F -f "$tmp/secrets" "$tmp/cmdlines"; then fail "a command line held the call's block or a token"; fi
if grep -lF -f "$tmp/secrets" "$tmp"/client-*.log "$tmp/service.log"; then fail "a log held the call's block or a token"; fi
# the scan saw the short-lived requests to A's server, the kind that once carried the block
grep -E "x11vnc .* $display_a .*-remote " "$tmp/cmdlines" > /dev/null || fail "the scan missed the requests to A's server"

step "A's sharing server listens on no port"
server_runs || fail "no sharing server on A's display"
listening=$(tcp_of 0A)
[ -z "$listening" ] || fail "A's sharing server listens: $listening"

step "the sharer's block, used by another program, gets nothing while A and B are paired"
knocked_away

# A's frame: its buttons sit in the header's right end, "K" (control), "[ ]" (full screen) and
# "X" (stop).
# The frame shows once A's program has set the new viewer's control off, which on a busy
# machine can come a moment after B's first picture.
wait_for 30 has_window a '^WinSharedDesktop$' || fail "no sharing frame on A's display"
frame=$(window_of a '^WinSharedDesktop$')
frame_width() { xdo a getwindowgeometry "$frame" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p'; }

step "A's whole screen of 2560x1440 reaches B in full screen"
xdo a mousemove --window "$frame" $(( $(frame_width) - 53 )) 18 click 1
fills_screen() { xdo a getwindowgeometry "$frame" | grep -q 'Position: 0,0 ' && [ "$(frame_width)" -eq 2560 ]; }
wait_for 30 fills_screen || fail "the frame does not fill A's screen"
# a window of another colour in the bottom right corner, beyond the 1600x1200 of older screens
DISPLAY=$display_a "$probe" paint FF8C00 2200 1100 240 160 > "$tmp/marker-a.log" 2>/dev/null &
pids+=($!)
wait_for 30 grep -q shown "$tmp/marker-a.log" || fail "the corner window did not show"
shows_corner() {
  local X Y WIDTH HEIGHT
  eval "$(viewer_geometry)"
  [ -n "$(DISPLAY=$display_b "$probe" find FF8C00 "$X" "$Y" "$WIDTH" "$HEIGHT")" ]
}
wait_for 60 shows_corner || fail "the window at 2200,1100 on A does not reach B's viewer"
# by now the click on the button is long over: the frame stays where full screen put it
fills_screen || fail "the frame left A's screen corner after full screen: $(xdo a getwindowgeometry "$frame" | tr '\n' ' ')"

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
xdo a mousemove --window "$frame" $(( $(frame_width) - 83 )) 18 click 1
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

step "what B types reaches a field on A whole, and no key stays down on A"
DISPLAY=$display_a "$probe" field 200 300 > "$tmp/field-a.log" 2>/dev/null &
pids+=($!)
wait_for 30 grep -q shown "$tmp/field-a.log" || fail "the text field did not show"
wait_for 30 has_window a '^E2EField$' || fail "the text field has no window"
on a give_focus "$(window_of a '^E2EField$')" || fail "the text field takes no keyboard"
on b give_focus "$viewer" || fail "B's viewer takes no keyboard"
# shifted keys, and the unshifted one that shares a key with the shifted one before it
typed='<>?/+="'"'"
xdo b type --delay 60 "$typed"
xdo b key Return
entered() { grep -q '^entered ' "$tmp/field-a.log"; }
wait_for 60 entered || fail "B's Return did not reach the field on A"
[ "$(grep -m1 '^entered ' "$tmp/field-a.log")" = "entered $typed" ] ||
  fail "the field on A holds \"$(sed -n 's/^entered //p' "$tmp/field-a.log" | head -1)\", not \"$typed\""
no_key_down() { [ -z "$(DISPLAY=$display_a "$probe" keys)" ]; }
wait_for 30 no_key_down || fail "keys stay down on A: $(DISPLAY=$display_a "$probe" keys | tr '\n' ' ')"

step "A withdraws control"
before=$(clicks) stops=$(control_told 25)
xdo a mousemove --window "$frame" $(( $(frame_width) - 83 )) 18 click 1
wait_for 30 told_more 25 "$stops" || fail "B was not told that its control ended"
# B takes the hub's word at a moment of its own and shows no sign of it
sleep 1
b_clicks
# a click that is not let through gives no sign: this is the time one let through would take
sleep 2
[ "$(clicks)" -eq "$before" ] || fail "a click reached A's display after control was withdrawn"

step "A stops, B's viewer hides"
xdo a mousemove --window "$frame" $(( $(frame_width) - 23 )) 18 click 1
viewer_gone() { ! has_window b '^Remote Desktop$'; }
wait_for 60 viewer_gone || fail "B's viewer stayed"

step "A shares again; a kill -9 of A's program takes its sharing server with it"
share
wait_for 60 has_window b '^Remote Desktop$' || fail "no viewer on B's display for the second sharing"
viewer=$(window_of b '^Remote Desktop$')
wait_for 60 shows_colour || fail "B's viewer does not show A's colour in the second sharing"
server_runs || fail "no sharing server on A's display"
client_a=$(client_pid a) || fail "A's program is not found"
kill -9 "$client_a"
# the system ends the server with its parent: at once, but a loaded machine may take its time
wait_for 10 no_server || fail "x11vnc outlived A's program: $(x11vnc_pids | tr '\n' ' ')"

echo "PASSED in $(awk -v now="$(date +%s.%N)" -v began="$began" 'BEGIN { printf "%.1f", now - began }') s"
