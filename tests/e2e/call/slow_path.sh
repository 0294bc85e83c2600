#!/usr/bin/env bash
# End to end, a call on a slow path keeps its sound: the service's media relay holds each party
# to 1 Mbit/s (a short queue before a link of that rate, dropping what overflows it) and drops
# 5 % of the media at random, and the hub gives each party a wrong port for the other, so that
# the media go through the relay. A's camera moves (the test camera among the system's cameras,
# from the plugin given: it costs the picture's encoder what a camera does, over the path's
# rate), B's is a test picture of blue. Once the cameras are on, A's picture comes down to the
# path's rate (A's log), and B hears A's 440 Hz with dropouts in
# under 2 % of its 20 ms pieces, over 5 s (three tries, while A's rate settles); the tone may
# come a few hertz low or high, as B's jitter buffer follows the relay's queue while it fills or
# drains. B's call panel then shows A's red, and A's picture moves there: its middle strip
# shows a new picture at least 10 times a second, over 3 s (three tries). Each step prints its
# time; a failure names its step (E2E_KEEP=1 keeps the folder with the logs).
#   slow_path.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION SCREEN-PROBE CALL-PROBE CAMERA-PLUGIN-DIR
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4 probe=$5 call_probe=$6
export GST_PLUGIN_PATH=$7
camera_a="Moving test camera"

script_args=("$@")
# shellcheck source=parties.sh
. "$(dirname "$0")/parties.sh"
client_inside "$@"

two_parties call-slow-path --direct-wrong-port --media-rate-kbit 1000 --media-loss 5

step "A calls B"
height_idle=$(main_height a)
a_calls_b
step "B answers"
b_answers
in_call() { [ "$(main_height a)" -gt "$height_idle" ]; }
wait_for 30 in_call || fail "A's main window shows no call"
wait_for 60 hears b 440 || fail "B's speaker carries $(heard b), not 440 Hz"
grep -q "hub call [0-9]*: through the media relay" "$tmp/service.log" || fail "the hub named no relay path"

step "the cameras on"
press_camera a
press_camera b

# The engine's lines in A's log: the rate it set after each report on its picture.
step "A's picture follows the path"
below_path() {
  sed -n 's/.*the picture.s rate: \([0-9]*\) kbit\/s.*/\1/p' "$tmp/client-a.log" | awk '$1 < 1000 { found = 1 } END { exit !found }'
}
wait_for 60 below_path || fail "A's picture stayed above the path's rate: $(grep "picture's rate" "$tmp/client-a.log" | tail -5)"

step "B hears A's tone whole"
intact() {
  local got
  got=$(PULSE_SERVER=$(pulse_of b) "$call_probe" dropouts speaker.monitor 5000)
  echo "B's speaker: $got (Hz, % of 20 ms pieces dropped out)"
  echo "$got" | awk '{ exit !($1 >= 420 && $1 <= 460 && $2 < 2) }'
}
intact || intact || intact || fail "B's speaker lost A's tone"
step "B sees A's picture move"
wait_for 30 reddish b || fail "B's call panel shows $(middle_colour b), not A's red"
moving() {
  local got
  got=$(picture_changes b 3000)
  echo "B's call panel: $got new pictures a second"
  echo "$got" | awk '{ exit !($1 >= 10) }'
}
moving || moving || moving || fail "A's picture does not move on B's call panel"
grep "picture's rate" "$tmp/client-a.log" | tail -3

step "A hangs up"
press_hang_up a
wait_for 30 grep -q "hub call [0-9]*: the media relay forwarded" "$tmp/service.log" || fail "the call did not end"
step "done"
