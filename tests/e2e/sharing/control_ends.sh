#!/usr/bin/env bash
# End to end, under openbox on each user's display: the viewer's control of a shared desktop
# always ends whole. A calls B, B answers, A shares its desktop and grants B control; B holds
# Shift and the left button in its viewer, and the control ends:
#   - by Ctrl+Alt+Q on A while the keyboard focus is in a window in the hole;
#   - by A's closing the frame (Shift only: a button that B holds keeps A's pointer, so no
#     click of A's reaches the frame while it is down);
#   - by the end of the call, when B's program stops (SIGSTOP) and A's call ends after 30 s
#     without B's media;
#   - by B's program killed after it stood still (SIGSTOP) for 26 s, before A's call would
#     end for want of its media: the service ends the call and the sharing together.
# Each time nothing is left down on A's display (XQueryKeymap, XQueryPointer). Meanwhile: a
# window of a colour of its own at A's top left corner, outside the hole, never shows in B's
# viewer, from its first picture on; the frame stays above a full-screen window that has the
# focus; a quick click on the frame's header leaves it where it stands. Over five calls, the
# descriptors of A's sharing server and of A's program do not grow, and none of the server's
# is A's program's.
# Each step prints its time; a failure names its step (E2E_KEEP=1 keeps the folder with the
# logs).
#   control_ends.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION SCREEN-PROBE CALL-PROBE
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4 probe=$5 call_probe=$6

script_args=("$@")
# shellcheck source=../call/parties.sh
. "$(dirname "$0")/../call/parties.sh"
client_inside "$@"
command -v x11vnc >/dev/null || { echo "SKIPPED: x11vnc is missing"; exit 77; }

wm=openbox
two_parties share-control-ends
client_a=$(xdo a getwindowpid "$(main_of a)")
client_b=$(xdo b getwindowpid "$(main_of b)")
height_idle=$(main_height a)

# A's sharing server (not the short requests to it, which name -remote or -query).
server_pid() {
  local p comm
  for p in /proc/[0-9]*; do
    { read -r comm < "$p/comm"; } 2>/dev/null || continue
    [ "$comm" = x11vnc ] || continue
    tr '\0' ' ' < "$p/cmdline" 2>/dev/null | grep -q -- "-display $display_a .*-rfbport 0" || continue
    echo "${p#/proc/}"
    return 0
  done
  return 1
}
no_server() { ! server_pid > /dev/null; }
descriptors() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# settled_descriptors PID: the count once it has held still for 2 s (what the call's end
# plays and the pipelines that end after it close a little later), within 30 s.
settled_descriptors() {
  local last=-1 now still=0 _
  for _ in $(seq 60); do
    now=$(descriptors "$1")
    if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; fi
    [ "$still" -ge 4 ] && break
    last=$now
    sleep 0.5
  done
  echo "$now"
}
# the sockets and pipes that the process holds beyond its standard three (the server's log
# comes to A's program through its standard error), one inode a line
inodes() {
  find "/proc/$1/fd" -mindepth 1 -maxdepth 1 ! -name 0 ! -name 1 ! -name 2 -printf '%l\n' 2>/dev/null |
    grep -E '^(socket|pipe):' | sort -u
}

in_call() { [ "$(main_height "$1")" -gt "$height_idle" ]; }
idle() { has_window "$1" '^Tavelo 5\.00e$' && [ "$(main_height "$1")" -le "$height_idle" ]; }
call_answered() {
  a_calls_b
  b_answers
  wait_for 30 in_call a || fail "A's main window shows no call"
}

frame_of() { window_of a '^WinSharedDesktop$'; }
frame_geometry() { xdo a getwindowgeometry --shell "$(frame_of)" | grep -E '^(X|Y|WIDTH|HEIGHT)=-?[0-9]+$'; }
# click_frame X Y: a click on the frame's header, X from its right end.
click_frame() {
  local X Y WIDTH HEIGHT
  eval "$(frame_geometry)"
  xdo a mousemove $(( X + WIDTH - $1 )) $(( Y + $2 )) click 1
}
viewer_of() { window_of b '^Remote Desktop$'; }
viewer_geometry() { xdo b getwindowgeometry --shell "$(viewer_of)" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$'; }
# The viewer's picture shows the green that fills A's hole.
shows_hole() {
  local X Y WIDTH HEIGHT
  eval "$(viewer_geometry)"
  [ "$(on b "$probe" pixel $(( X + WIDTH / 2 )) $(( Y + HEIGHT / 2 + 20 )))" = 3CB371 ]
}

# A shares: "S" in the main window and "Sì"; B's viewer shows the hole. B's screen is watched
# for the magenta of A's corner from before the viewer comes up.
share() {
  local box
  : > "$tmp/watch-b.log"
  DISPLAY=$display_b "$probe" watch FF00FF > "$tmp/watch-b.log" 2>/dev/null &
  watcher=$!
  pids+=("$watcher")
  wait_for 30 grep -q watching "$tmp/watch-b.log" || fail "the watcher did not start"
  for _ in 1 2 3; do
    xdo a mousemove --window "$(main_of a)" 147 $(( $(main_height a) - 56 )) click 1
    wait_for 15 has_window a '^Condivisione desktop' && break
  done
  box=$(window_of a '^Condivisione desktop')
  [ -n "$box" ] || fail "no question before sharing"
  xdo a windowactivate --sync "$box" 2>/dev/null || xdo a windowfocus --sync "$box" || true
  xdo a key --clearmodifiers Return
  wait_for 60 has_window b '^Remote Desktop$' || fail "no viewer on B's display"
  wait_for 60 shows_hole || fail "B's viewer does not show A's hole"
  ! grep -q seen "$tmp/watch-b.log" || fail "B's viewer showed A's corner, outside the hole: $(cat "$tmp/watch-b.log")"
  kill "$watcher" 2>/dev/null || true
  server_pid > /dev/null || fail "no sharing server on A's display"
  # the frame shows a moment after B's first picture on a busy machine
  wait_for 30 has_window a '^WinSharedDesktop$' || fail "no sharing frame on A's display"
}
# control_told LENGTH: how many of A's messages of that length the hub passed to B (26 characters
# start B's control, 25 stop it).
control_told() { grep -cF "hub message to b@example.it from a@example.it: $1 characters" "$tmp/service.log" || true; }
told_more() { [ "$(control_told "$1")" -gt "$2" ]; }
grant() {
  local box starts
  starts=$(control_told 26)
  click_frame 83 18
  wait_for 30 has_window a '^Controllo desktop' || fail "no question before control"
  box=$(window_of a '^Controllo desktop')
  xdo a windowactivate --sync "$box" 2>/dev/null || xdo a windowfocus --sync "$box" || true
  xdo a key --clearmodifiers Return
  wait_for 30 told_more 26 "$starts" || fail "B was not told that it has control"
}
keys_a() { on a "$probe" keys | tr '\n' ' '; }
buttons_a() { on a "$probe" buttons | tr '\n' ' '; }
shift_down_a() { keys_a | grep -qw 50; }
button_down_a() { buttons_a | grep -qw 1; }
nothing_down_a() { [ -z "$(keys_a)" ] && [ -z "$(buttons_a)" ]; }
# hold [button]: B holds Shift (and the left button) in its viewer, until A's display has them
# down (B takes the hub's word of its control at a moment of its own: pressed again until then).
hold() {
  local X Y WIDTH HEIGHT
  eval "$(viewer_geometry)"
  xdo b mousemove $(( X + WIDTH / 2 )) $(( Y + HEIGHT / 2 + 20 ))
  on b give_focus "$(viewer_of)" || fail "B's viewer takes no keyboard"
  held() {
    xdo b keyup shift 2>/dev/null; xdo b keydown shift
    wait_for 3 shift_down_a
  }
  wait_for 60 held || fail "B's Shift does not reach A's display"
  if [ "${1:-}" = button ]; then
    pressed() {
      xdo b mouseup 1 2>/dev/null; xdo b mousedown 1
      wait_for 3 button_down_a
    }
    wait_for 30 pressed || fail "B's button does not reach A's display"
  fi
}
# let_go: B's own keyboard and mouse are let go (its viewer's control is over by now).
let_go() { xdo b keyup shift 2>/dev/null || true; xdo b mouseup 1 2>/dev/null || true; }
released() { wait_for 30 nothing_down_a || fail "left down on A: keys $(keys_a), buttons $(buttons_a)"; }

# A's screen: green, with a magenta window in its top left corner, outside the hole.
step "A paints its screen"
on a "$probe" paint 3CB371 > "$tmp/paint-a.log" 2>/dev/null &
pids+=($!)
on a "$probe" paint FF00FF 0 0 48 48 > "$tmp/corner-a.log" 2>/dev/null &
pids+=($!)
wait_for 30 grep -q shown "$tmp/paint-a.log" || fail "the colour window did not show"
wait_for 30 grep -q shown "$tmp/corner-a.log" || fail "the corner window did not show"
xdo a windowactivate "$(main_of a)" 2>/dev/null || true

server_fds=() client_fds=()
calls=0
# After each call: A's descriptors once it is idle again.
call_over() {
  wait_for 60 idle a || fail "A's main window shows a call still"
  wait_for 30 no_server || fail "A's sharing server outlived the call"
  calls=$((calls + 1))
  client_fds+=("$(settled_descriptors "$client_a")")
  echo "after call $calls: A's program holds ${client_fds[-1]} descriptors"
}
# While A shares: its server's descriptors, none of them A's program's.
server_held() {
  local pid shared
  pid=$(server_pid) || fail "no sharing server"
  server_fds+=("$(descriptors "$pid")")
  shared=$(comm -12 <(inodes "$pid") <(inodes "$client_a"))
  [ -z "$shared" ] || fail "A's sharing server holds descriptors of A's program: $shared"
  echo "A's sharing server holds ${server_fds[-1]} descriptors"
}

step "call 1: A shares; the frame stays above a full-screen window with the focus"
call_answered
share
server_held
eval "$(frame_geometry)"
frame_x=$X frame_y=$Y
DISPLAY=$display_a "$probe" full FFFFFF > "$tmp/fullscreen-a.log" 2>/dev/null &
fullscreen=$!
pids+=("$fullscreen")
wait_for 30 grep -q shown "$tmp/fullscreen-a.log" || fail "the full-screen window did not show"
big=$(window_of a '^E2EFull$')
xdo a windowactivate --sync "$big" 2>/dev/null || true
# the full-screen window has the focus and fills the screen
full_and_focused() { on a focused "$big" && [ "$(on a "$probe" pixel 640 790)" = FFFFFF ]; }
wait_for 30 full_and_focused || fail "the full-screen window does not fill A's screen with the focus"
# the header's middle shows the frame's own colour, not the full-screen window's white
frame_on_top() {
  local X Y WIDTH HEIGHT
  eval "$(frame_geometry)"
  [ "$(on a "$probe" pixel $(( X + WIDTH / 2 )) $(( Y + 3 )))" != FFFFFF ]
}
wait_for 10 frame_on_top || fail "a full-screen window covers the frame"
kill "$fullscreen"
full_gone() { ! has_window a '^E2EFull$'; }
wait_for 30 full_gone || fail "the full-screen window stayed"

step "a quick click on the header leaves the frame where it stands"
click_frame 200 18
xdo a mousemove 5 700
sleep 0.5
eval "$(frame_geometry)"
[ "$X,$Y" = "$frame_x,$frame_y" ] || fail "the frame moved with the pointer: $X,$Y from $frame_x,$frame_y"

step "Ctrl+Alt+Q with the focus in a window in the hole ends B's control; nothing stays down"
grant
eval "$(frame_geometry)"
on a "$probe" field $(( X + 60 )) $(( Y + 100 )) > "$tmp/field-a.log" 2>/dev/null &
pids+=($!)
wait_for 30 grep -q shown "$tmp/field-a.log" || fail "the text field did not show"
on a give_focus "$(window_of a '^E2EField$')" || fail "the text field takes no keyboard"
hold button
stops=$(control_told 25)
xdo a key ctrl+alt+q
wait_for 30 told_more 25 "$stops" || fail "Ctrl+Alt+Q did not end B's control"
released
let_go

step "closing the frame ends B's control; nothing stays down"
grant
hold
click_frame 23 18
viewer_gone() { ! has_window b '^Remote Desktop$'; }
wait_for 60 viewer_gone || fail "B's viewer stayed"
released
let_go
press_hang_up b
call_over

step "call 2: the call ends while B holds a key and a button; nothing stays down"
call_answered
share
server_held
grant
hold button
kill -STOP "$client_b"
# A's call ends 30 s after B's media stopped
wait_for 90 no_server || fail "A's sharing outlived the call"
released
! has_window a '^WinSharedDesktop$' || fail "A's frame stayed after the call"
kill -CONT "$client_b"
let_go
call_over
wait_for 60 idle b || fail "B's main window shows a call still"

for n in 3 4; do
  step "call $n: A shares and stops, B hangs up"
  call_answered
  share
  server_held
  click_frame 23 18
  wait_for 60 viewer_gone || fail "B's viewer stayed"
  press_hang_up b
  call_over
done

step "call 5: B's program stands still for 26 s and is killed while it holds a key and a button"
call_answered
share
server_held
grant
hold button
kill -STOP "$client_b"
sleep 26
kill -9 "$client_b"
kill -CONT "$client_b" 2>/dev/null || true
wait_for 60 no_server || fail "A's sharing outlived B's program"
released
! has_window a '^WinSharedDesktop$' || fail "A's frame stayed after the call"
call_over

step "the descriptors over five calls"
echo "A's program: ${client_fds[*]}; its sharing server: ${server_fds[*]}"
[ $(( server_fds[4] - server_fds[0] )) -le 2 ] || fail "A's sharing server grows from call to call: ${server_fds[*]}"
# the first call may open what lasts (the sound server's connections, the devices' watch)
[ $(( client_fds[4] - client_fds[1] )) -le 2 ] || fail "A's program grows from call to call: ${client_fds[*]}"

echo "PASSED in $(awk -v now="$(date +%s.%N)" -v began="$began" 'BEGIN { printf "%.1f", now - began }') s"
