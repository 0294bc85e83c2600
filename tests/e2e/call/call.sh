#!/usr/bin/env bash
# End to end, a call between two users of the stand-in service on one machine carries sound
# and picture through the service's media relay. Each user has a virtual X display, a D-Bus
# session, a keyring, XDG folders and a PulseAudio server of its own: a null sink is the
# speaker, and the monitor of a second null sink, into which a sine plays (440 Hz for A, 880 Hz
# for B), is the microphone; the camera is a test picture of one colour named in the saved
# configuration (red for A, blue for B). A calls B, B accepts in the ring window: B's speaker
# (recorded from its monitor) carries 440 Hz as its strongest tone and A's 880 Hz; each one's
# call window shows the other's colour once its camera button is pressed, and the other's name
# once the cameras are off again; A's microphone button makes B's speaker fall silent; the
# hang-up stops all media. Each step prints its time; a failure names its step (E2E_KEEP=1
# keeps the folder with the logs).
# The media go straight between the two clients: the hub finds the direct path through their
# UDP relays (A's log shows its listener start, the probe sent, the probe received and the
# listener stop, in that order) and its media relay forwards nothing. With "relay" last, the
# hub gives each a wrong port for the other: the probes fail, the sound goes through the
# relay, and the test ends after the tones and the hang-up.
#   call.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION SCREEN-PROBE CALL-PROBE [relay]
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4 probe=$5 call_probe=$6 path=${7:-direct}

script_args=("$@")
# shellcheck source=parties.sh
. "$(dirname "$0")/parties.sh"
client_inside "$@"

if [ "$path" = relay ]; then two_parties call-e2e --direct-wrong-port; else two_parties call-e2e; fi

step "A calls B"
height_idle=$(main_height a)
a_calls_b

# B answers: "Accetta", left of the middle near the ring window's bottom.
step "B answers"
b_answers

in_call() { [ "$(main_height a)" -gt "$height_idle" ]; }
wait_for 30 in_call || fail "A's main window shows no call"

# Sound both ways: each speaker carries the other's tone.
step "B hears A's 440 Hz and A hears B's 880 Hz"
wait_for 60 hears b 440 || fail "B's speaker carries $(heard b), not 440 Hz"
wait_for 30 hears a 880 || fail "A's speaker carries $(heard a), not 880 Hz"

# The path the hub found, and the relay's traces in A's log in the order they happened.
step "the media's path: $path"
if [ "$path" = relay ]; then
  grep -q "hub call [0-9]*: through the media relay" "$tmp/service.log" || fail "the hub named no relay path"
else
  grep -q "hub call [0-9]*: direct path" "$tmp/service.log" || fail "the hub found no direct path"
fi
# each kind after the one before (a start first stops whatever listened before it)
if [ "$path" = relay ]; then want="Listener started|Send Data|Listener stopped"
else want="Listener started|Send Data|Incoming Data|Listener stopped"; fi
in_order() {
  grep -o -E "UDP (Listener started|Send Data|Incoming Data|Listener stopped)" "$tmp/client-a.log" |
    awk -v want="$want" 'BEGIN { n = split(want, w, "|"); i = 1 } i <= n && $0 == "UDP " w[i] { i++ } END { exit !(i > n) }'
}
in_order || fail "A's log lacks the relay's traces in order: $(grep -E 'UDP ' "$tmp/client-a.log" | head -20)"
# Once the call ended: how many media datagrams the relay forwarded for it, in forwarded.
relay_forwarded() {
  wait_for 30 grep -q "hub call [0-9]*: the media relay forwarded" "$tmp/service.log" || fail "the call did not end"
  forwarded=$(sed -n 's/.*hub call [0-9]*: the media relay forwarded \([0-9]*\) media datagrams.*/\1/p' "$tmp/service.log" | head -1)
}

if [ "$path" = relay ]; then
  step "A hangs up"
  press_hang_up a
  relay_forwarded
  echo "the media relay forwarded $forwarded media datagrams"
  [ "$forwarded" -gt 0 ] || fail "the media relay forwarded nothing"
  step "done"
  exit 0
fi

# The cameras: the camera button "c" of each main window, left in the bottom tool row. The
# call panel shows the other's colour in its middle.
step "the cameras show the other's colour"
press_camera a
press_camera b
wait_for 60 reddish b || fail "B's call panel shows $(middle_colour b), not A's red"
wait_for 60 bluish a || fail "A's call panel shows $(middle_colour a), not B's blue"

# Both cameras off ("cmdDisableVideo"): no picture comes, and each panel shows the other's name
# once none came for 2 s (with nothing else of the call to paint meanwhile).
step "the cameras off: each panel shows the other's name"
press_camera a
press_camera b
wait_for 30 shows_name b || fail "B's call panel shows no name, but $(middle_colour b)"
wait_for 30 shows_name a || fail "A's call panel shows no name, but $(middle_colour a)"

# A's microphone button "m": B's speaker falls silent, A still hears B.
step "A mutes its microphone"
press_microphone a
wait_for 30 silent b || fail "B's speaker still carries $(heard b)"
wait_for 10 hears a 880 || fail "A's speaker carries $(heard a) once A muted"

# The hang-up: all media stop within a second, as A's speaker tells: recorded from before the
# click, the moment its sound ended is read against the click's.
step "A hangs up"
# A's speaker is recorded for 8 s from just before the click: it must fall silent within that
# time. How soon it does is printed (a figure, not a limit: it rides on the machine's load).
PULSE_SERVER=$(pulse_of a) "$call_probe" silence speaker.monitor 8000 > "$tmp/silence-a" 2>&1 &
pids+=($!)
wait_for 10 grep -q ready "$tmp/silence-a" || fail "A's speaker could not be recorded"
press_hang_up a
clicked=$(date +%s.%N)
wait_for 30 grep -q "hub call to b@example.it: a@example.it ended" "$tmp/service.log" || fail "the call did not end"
relay_forwarded
[ "$forwarded" = 0 ] || fail "the media relay forwarded $forwarded media datagrams of a direct call"
recorded() { [ "$(wc -l < "$tmp/silence-a")" -ge 2 ]; }
wait_for 10 recorded || fail "A's speaker recording did not end"
ended=$(sed -n 2p "$tmp/silence-a")
[ "$ended" != never ] || fail "A's speaker carried nothing before the hang-up"
awk -v ended="$ended" -v clicked="$clicked" 'BEGIN { d = ended - clicked; printf "A'"'"'s speaker silent %.2f s after the click\n", d; exit !(d < 5.0) }' ||
  fail "the media went on after the hang-up"
step "done"
