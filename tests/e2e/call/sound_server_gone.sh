#!/usr/bin/env bash
# End to end, a client whose sound server goes away stays with the user: each user has a
# virtual X display, a D-Bus session, a keyring and a PulseAudio server of its own (as in
# call.sh). A calls B; while the call's sound plays, A's sound server is killed: the pictures
# still go both ways, A asks for no microphone permission (nothing was denied: the server is
# gone) and A still hangs up (the hang-up's sound has no server to go to). A calls B again;
# while B's ring window rings, B's sound server hangs, and is then killed: B's window goes on
# painting, B answers with "Accetta", the pictures go both ways, B asks for no permission
# either, B hangs up, and both clients end on SIGTERM. Each step prints its time; a failure names its step (E2E_KEEP=1
# keeps the folder with the logs).
#   sound_server_gone.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION SCREEN-PROBE CALL-PROBE
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4 probe=$5 call_probe=$6

script_args=("$@")
# shellcheck source=parties.sh
. "$(dirname "$0")/parties.sh"
client_inside "$@"

two_parties sound-gone-e2e
client_a=$(xdo a getwindowpid "$(main_of a)")
client_b=$(xdo b getwindowpid "$(main_of b)")

# Something above -45 dBFS on the user's speaker.
sounding() {
  local l
  l=$(heard "$1" | cut -d' ' -f2)
  awk -v l="$l" 'BEGIN { exit !(l > -45) }'
}
# kill_sound_server USER: the server goes as a crash takes it, without a word to its clients.
kill_sound_server() {
  local pid_var=pulse_pid_$1
  kill -KILL "${!pid_var}"
  wait "${!pid_var}" 2>/dev/null || true
}
# The user's screen changes between two looks (the client still paints: a count-down, a picture).
screen_changes() {
  local now
  now=$(on "$1" "$probe" shot "$tmp/look-$1.png" && md5sum < "$tmp/look-$1.png")
  if [ -n "${last_look:-}" ] && [ "$now" != "$last_look" ]; then last_look=; return 0; fi
  last_look=$now
  return 1
}

# The microphone settings, which ask for a permission: a window of 320 x 260 without a title of
# its own (the window system names it as the program).
shows_mic_settings() {
  local w WIDTH HEIGHT
  for w in $(xdo "$1" search --onlyvisible --class tavelo 2>/dev/null); do
    [ "$(xdo "$1" getwindowname "$w" 2>/dev/null)" = tavelo ] || continue
    eval "$(xdo "$1" getwindowgeometry --shell "$w" | grep -E '^(WIDTH|HEIGHT)=[0-9]+$')"
    [ "$WIDTH" = 320 ] && [ "$HEIGHT" = 260 ] && return 0
  done
  return 1
}
in_call() { [ "$(main_height a)" -gt "$height_idle" ]; }
height_idle=$(main_height a)

step "A calls B, B answers"
a_calls_b
b_answers
wait_for 30 in_call || fail "A's main window shows no call"
press_camera a
press_camera b
wait_for 60 hears a 880 || fail "A's speaker carries $(heard a), not B's 880 Hz"
wait_for 60 reddish b || fail "B's call panel shows $(middle_colour b), not A's red"
wait_for 60 bluish a || fail "A's call panel shows $(middle_colour a), not B's blue"

step "A's sound server is killed while the call's sound plays"
kill_sound_server a
killed=$SECONDS
# The pictures still come: a panel without a picture for 2 s shows the peer's name instead.
pictures_after_kill() { [ $((SECONDS - killed)) -ge 4 ] && reddish b && bluish a; }
wait_for 30 pictures_after_kill || fail "the pictures stopped: A shows $(middle_colour a), B $(middle_colour b)"
! shows_mic_settings a || fail "A asks for a microphone permission once its sound server is gone"

# The hang-up plays its sound, with no server to take it.
step "A hangs up"
press_hang_up a
wait_for 30 grep -q "hub call to b@example.it: a@example.it ended" "$tmp/service.log" || fail "the call did not end"

step "A calls B again, and B's ring sounds"
idle() { [ "$(main_height a)" -le "$height_idle" ]; }
wait_for 30 idle || fail "A's main window still shows the call"
a_calls_b
wait_for 30 sounding b || fail "B's speaker carries no ring: $(heard b)"

# The server first hangs, then dies: what its clients asked meanwhile gets no answer ever. The
# ring sound starts again about every 2.5 s, so after 5 s of the hang B has asked it more than
# once; B's ring window still counts down.
step "B's sound server hangs while the ring sounds"
kill -STOP "$pulse_pid_b"
hung=$SECONDS
held() { [ $((SECONDS - hung)) -ge 5 ]; }
wait_for 30 held
wait_for 30 screen_changes b || fail "B's screen stands still while its sound server hangs"
step "B's sound server is killed; B answers"
kill_sound_server b
on b answer_ring "$(window_of b '^WinRing$')" || fail "B's ring window takes no click once its sound server is gone"
wait_for 30 in_call || fail "A's main window shows no call"
wait_for 60 reddish b || fail "B's call panel shows $(middle_colour b), not A's red"
wait_for 60 bluish a || fail "A's call panel shows $(middle_colour a), not B's blue"
! shows_mic_settings b || fail "B asks for a microphone permission without a sound server"

step "B hangs up"
press_hang_up b
wait_for 30 grep -q "hub call to a@example.it: b@example.it ended" "$tmp/service.log" || fail "the second call did not end"

step "both clients end on SIGTERM"
kill -TERM "$client_a" "$client_b"
gone() { ! kill -0 "$1" 2>/dev/null; }
wait_for 30 gone "$client_a" || fail "A did not end on SIGTERM"
wait_for 30 gone "$client_b" || fail "B did not end on SIGTERM"
step "done"
