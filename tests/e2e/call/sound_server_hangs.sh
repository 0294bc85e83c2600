#!/usr/bin/env bash
# End to end, a client whose sound server hangs (stopped, not dead: what the client asks it gets
# no answer) stays with the user: A and B as in call.sh, each with a sound server of its own. A
# calls B and hears B's tone; A's sound server then hangs. A hangs up with the hang-up button:
# the call ends and A's main window gives back the call's room. A calls B again while the server
# still hangs, B answers, A's main window shows the call, and A hangs up again. Both clients then
# end on SIGTERM, A's server still hanging; the server is let go and killed at the end. Each
# step prints its time; a failure names its step (E2E_KEEP=1 keeps the folder with the logs).
#   sound_server_hangs.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION SCREEN-PROBE CALL-PROBE
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4 probe=$5 call_probe=$6

script_args=("$@")
# shellcheck source=parties.sh
. "$(dirname "$0")/parties.sh"
client_inside "$@"

two_parties sound-hangs-e2e
client_a=$(xdo a getwindowpid "$(main_of a)")
client_b=$(xdo b getwindowpid "$(main_of b)")
# A stopped server is let go before the clean-up kills it, so that it can end.
let_go() { kill -CONT "$pulse_pid_a" 2>/dev/null || true; cleanup; }
trap let_go EXIT

height_idle=$(main_height a)
in_call() { [ "$(main_height a)" -gt "$height_idle" ]; }
idle() { [ "$(main_height a)" -le "$height_idle" ]; }
calls=0
# a_calls_b_answered: A calls B, B answers, A's main window shows the call.
a_calls_b_answered() {
  a_calls_b
  b_answers
  wait_for 30 in_call || fail "A's main window shows no call"
  calls=$((calls + 1))
}
# a_hangs_up: the hang-up button; the hub ends the call, and A's main window gives back its room.
a_hangs_up() {
  press_hang_up a
  ended() { [ "$(grep -c "hub call to b@example.it: a@example.it ended" "$tmp/service.log")" -ge "$calls" ]; }
  wait_for 30 ended || fail "the call did not end"
  wait_for 30 idle || fail "A's main window still shows the call"
}

step "A calls B, B answers, A hears B"
a_calls_b_answered
wait_for 60 hears a 880 || fail "A's speaker carries $(heard a), not B's 880 Hz"

step "A's sound server hangs; A hangs up"
kill -STOP "$pulse_pid_a"
a_hangs_up

step "A calls B again while its sound server hangs, and hangs up"
a_calls_b_answered
a_hangs_up

step "both clients end on SIGTERM"
kill -TERM "$client_a" "$client_b"
gone() { ! kill -0 "$1" 2>/dev/null; }
wait_for 30 gone "$client_a" || fail "A did not end on SIGTERM while its sound server hangs"
wait_for 30 gone "$client_b" || fail "B did not end on SIGTERM"
step "done"
