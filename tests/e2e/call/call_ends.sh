#!/usr/bin/env bash
# End to end, under openbox on each user's display: a call that is over ends, for both users,
# as a hang-up ends it. Each user has a virtual X display, a D-Bus session, a keyring, XDG
# folders and a PulseAudio server of its own (as in call.sh).
#   ends: A calls B, B answers; each call panel names the other party. A opens "Autorizza
#     componente audio / video ..." from its settings menu and closes the box: the call goes on
#     in the window made again (each still hears the other) and A's hang-up still ends it. A
#     calls B again; B's program stops (SIGSTOP), so that its media stop: after 30 s without them
#     A's call ends with a word to A, the hub ends the call for B, both are on-line again, and B,
#     let go (SIGCONT), shows no call any more. A calls B once more and B's program is killed:
#     A's call ends at once, with a word that B left.
#   no_microphone: B has no sound server. A calls B, B answers; B gets no box asking for the
#     microphone, the pictures go both ways, and B's hang-up ends the call for both.
# Each step prints its time; a failure names its step (E2E_KEEP=1 keeps the folder with the
# logs).
#   call_ends.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION SCREEN-PROBE CALL-PROBE MODE
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4 probe=$5 call_probe=$6 mode=${7:-ends}

script_args=("$@")
# shellcheck source=parties.sh
. "$(dirname "$0")/parties.sh"
client_inside "$@"

wm=openbox
[ "$mode" = no_microphone ] && no_sound_b=1
two_parties "call-ends-$mode"
client_b=$(xdo b getwindowpid "$(main_of b)")

height_idle=$(main_height a)
in_call() { [ "$(main_height "$1")" -gt "$height_idle" ]; }
idle() { [ "$(main_height "$1")" -le "$height_idle" ]; }
# A calls B and B answers in its ring window; both main windows show the call.
a_calls_b_answered() {
  a_calls_b
  b_answers
  wait_for 30 in_call a || fail "A's main window shows no call"
  wait_for 30 in_call b || fail "B's main window shows no call"
}
# ends USER COUNT: the service has logged COUNT ends of calls that USER ended for the other.
ends() {
  local other=b
  [ "$1" = b ] && other=a
  [ "$(grep -c "hub call to $other@example.it: $1@example.it ended" "$tmp/service.log")" -ge "$2" ]
}
# on_line USER: the other user has been told that USER is on-line again since the last call
# began (the presence that the hub passed last).
on_line() {
  local other=b
  [ "$1" = b ] && other=a
  grep "hub presence to $other@example.it: $1@example.it status" "$tmp/service.log" | tail -1 | grep -q 'status 1$'
}
# told USER TEXT: USER's program has shown a balloon with the text (its trace names each one),
# and a balloon is up on USER's display.
told() { grep -q "BALLOON .*$2" "$tmp/client-$1.log" && has_window "$1" '^DialogBallon$'; }
# The microphone settings, a window of 320 x 260 without a title of its own (the window system
# names it as the program), closed with "Chiudi" in its bottom right corner.
mic_settings_of() {
  local w WIDTH HEIGHT
  for w in $(xdo "$1" search --onlyvisible --class tavelo 2>/dev/null); do
    [ "$(xdo "$1" getwindowname "$w" 2>/dev/null)" = tavelo ] || continue
    eval "$(xdo "$1" getwindowgeometry --shell "$w" | grep -E '^(WIDTH|HEIGHT)=[0-9]+$')"
    [ "$WIDTH" = 320 ] && [ "$HEIGHT" = 260 ] && { echo "$w"; return 0; }
  done
  return 0
}
shows_mic_settings() { [ -n "$(mic_settings_of "$1")" ]; }

if [ "$mode" = no_microphone ]; then
  step "A calls B, B answers without a sound server"
  a_calls_b_answered
  press_camera a
  press_camera b
  wait_for 60 bluish a || fail "A's call panel shows $(middle_colour a), not B's blue"
  wait_for 60 reddish b || fail "B's call panel shows $(middle_colour b), not A's red"
  # B's microphone and speaker were looked for before its camera opened, whose picture A sees.
  ! shows_mic_settings b || fail "B asks for the microphone that it does not have"
  ! shows_mic_settings a || fail "A asks for the microphone"

  step "B hangs up"
  press_hang_up b
  wait_for 30 ends b 1 || fail "the call did not end at the hub"
  wait_for 30 idle b || fail "B's main window still shows the call"
  wait_for 30 idle a || fail "A's main window still shows the call"
  wait_for 30 on_line a || fail "A is not on-line again"
  wait_for 30 on_line b || fail "B is not on-line again"
  ! shows_mic_settings b || fail "B asks for the microphone that it does not have"
  step "done"
  exit 0
fi

step "A calls B, B answers"
a_calls_b_answered
wait_for 60 hears a 880 || fail "A's speaker carries $(heard a), not B's 880 Hz"
wait_for 60 hears b 440 || fail "B's speaker carries $(heard b), not A's 440 Hz"
# No camera is on: each panel shows the other's name where the picture would be.
wait_for 30 shows_name a || fail "A's call panel does not name B"
wait_for 30 shows_name b || fail "B's call panel does not name A"

# The settings menu: its button at the right of the top tool row; "Autorizza componente audio /
# video ..." is its fifth item that can be chosen.
step "A opens the microphone settings during the call"
xdo a mousemove --window "$(main_of a)" 148 57 click 1
menu_of_a() { xdo a search --onlyvisible --pid "$(xdo a getwindowpid "$(main_of a)")" 2>/dev/null | grep -vx "$(main_of a)" | head -1; }
menu_open() { [ -n "$(menu_of_a)" ]; }
wait_for 30 menu_open || fail "no settings menu"
xdo a key --clearmodifiers Down Down Down Down Down Return
wait_for 30 shows_mic_settings a || fail "A shows no microphone settings"
d=$(mic_settings_of a)
xdo a mousemove --window "$d" $((320 - 48)) $((260 - 20)) click 1
on a wait_for 10 hidden "$d" || fail "the microphone settings stayed"
rebuilt=$SECONDS
step "the call goes on in the window made again"
heard_since_rebuild() { [ $((SECONDS - rebuilt)) -ge 3 ] && hears "$1" "$2"; }
wait_for 60 heard_since_rebuild a 880 || fail "A's speaker carries $(heard a), not B's 880 Hz"
wait_for 60 heard_since_rebuild b 440 || fail "B's speaker carries $(heard b), not A's 440 Hz"
in_call a || fail "A's main window no longer shows the call"
wait_for 30 shows_name a || fail "A's call panel does not name B"
press_hang_up a
wait_for 30 ends a 1 || fail "A's hang-up did not end the call"
wait_for 30 idle a || fail "A's main window still shows the call"
wait_for 30 idle b || fail "B's main window still shows the call"

step "A calls B again; B's program stops"
a_calls_b_answered
wait_for 60 hears a 880 || fail "A's speaker carries $(heard a), not B's 880 Hz"
kill -STOP "$client_b"
stopped=$SECONDS
step "A's call ends after 30 s without B's media"
wait_for 120 told a "CHIAMATA INTERROTTA" || fail "A was not told that the call broke off"
echo "A's call ended $((SECONDS - stopped)) s after B's program stopped"
wait_for 30 ends a 2 || fail "the call did not end at the hub"
wait_for 30 idle a || fail "A's main window still shows the call"
wait_for 30 on_line a || fail "A is not on-line again"
kill -CONT "$client_b"
step "B, let go, shows no call any more"
wait_for 60 idle b || fail "B's main window still shows the call"
wait_for 30 on_line b || fail "B is not on-line again"

step "A calls B once more; B's program is killed"
before=$(grep -c "BALLOON" "$tmp/client-a.log" || true)
a_calls_b_answered
kill -KILL "$client_b"
killed=$(date +%s.%N)
left() { [ "$(grep -c "BALLOON" "$tmp/client-a.log")" -gt "$before" ] && told a "HA LASCIATO LA CHIAMATA"; }
wait_for 60 left || fail "A was not told that B left"
awk -v killed="$killed" -v now="$(date +%s.%N)" 'BEGIN { d = now - killed; printf "A told %.1f s after B was killed\n", d; exit !(d < 20) }' ||
  fail "A was told only after the media's silence"
wait_for 30 idle a || fail "A's main window still shows the call"
step "done"
