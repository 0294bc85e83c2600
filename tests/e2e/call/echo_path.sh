#!/usr/bin/env bash
# End to end, under openbox: B's microphone comes to hear B's speaker in the middle of a call,
# and A does not hear itself come back. Two users as in call.sh, each with a display, a session,
# a keyring and a sound server of its own, the echo cancellation on as the configuration has it:
# A's microphone hears random chirps (a voice that never repeats itself, which no canceller can
# take for its own echo at another delay), B's a sine of 880 Hz. A calls B, B answers in the
# ring window, and each hears the other; then B falls silent and B's sound server gets an echo
# path (its loop-back module, 30 ms from the speaker's monitor into the microphone's sink, as a
# room would be). What A's speaker then carries between 1 and 4 kHz must fall 30 dB or more
# below what B's speaker carries of A's chirps there (what would come back with no cancellation)
# and stay there; B's speaker still carries A's chirps (a canceller that took them out at A's end
# would leave nothing to come back), and once B speaks again, A hears B. Each step prints its
# time and the levels; a failure names its step (E2E_KEEP=1 keeps the folder with the logs).
#   echo_path.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION SCREEN-PROBE CALL-PROBE
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4 probe=$5 call_probe=$6

script_args=("$@")
feed_a=chirps
wm=openbox
# shellcheck source=parties.sh
. "$(dirname "$0")/parties.sh"
client_inside "$@"
command -v pactl >/dev/null || { echo "SKIPPED: pactl is missing"; exit 77; }

two_parties echo-e2e

step "A calls B"
a_calls_b
step "B answers"
b_answers

# band USER SOURCE [MS]: the level between 1 and 4 kHz of what the source of the user's sound
# server carries over 2 s, or MS (dBFS).
band() { PULSE_SERVER=$(pulse_of "$1") "$call_probe" band "$2" "${3:-2000}" 1000 4000; }
# below LEVEL LIMIT: LEVEL is LIMIT or less.
below() { awk -v l="$1" -v m="$2" 'BEGIN { exit !(l <= m) }'; }

step "each hears the other"
wait_for 60 hears a 880 || fail "A's speaker carries $(heard a), not B's 880 Hz"
said=$(band a microphone_feed.monitor)
b_hears_a() { below $(( ${said%.*} - 10 )) "$(band b speaker.monitor)"; }
wait_for 60 b_hears_a || fail "B's speaker carries $(band b speaker.monitor) dBFS of A's $said dBFS"

step "B falls silent"
kill "$feed_pid_b"
wait_for 30 silent a || fail "A's speaker still carries $(heard a)"
heard_b=$(band b speaker.monitor 6000)
echo "A's chirps: $said dBFS at A's microphone, $heard_b dBFS on B's speaker," \
  "$(band a speaker.monitor) dBFS on A's speaker with no echo path"

step "B's microphone comes to hear B's speaker"
PULSE_SERVER=$(pulse_of b) pactl load-module module-loopback source=speaker.monitor sink=microphone_feed \
  latency_msec=30 > /dev/null || fail "no loop-back module on B's sound server"
opened=$(date +%s.%N)

# A's own chirps 30 dB below what would come back, on A's speaker: once, then over the next 2 s.
limit=$(awk -v s="$heard_b" 'BEGIN { printf "%.1f", s - 30 }')
cancelled() { below "$(band a speaker.monitor)" "$limit"; }
step "A's speaker carries A's chirps at $limit dBFS or less"
wait_for 60 cancelled || fail "A's speaker carries $(band a speaker.monitor) dBFS of A's chirps ($heard_b dBFS without cancellation)"
awk -v opened="$opened" -v now="$(date +%s.%N)" 'BEGIN { printf "below it %.1f s after the echo path opened\n", now - opened }'
left=$(band a speaker.monitor)
echo "A's speaker: $left dBFS of A's chirps"
below "$left" "$limit" || fail "A's chirps came back on A's speaker: $left dBFS"
b_hears_a || fail "B's speaker carries $(band b speaker.monitor) dBFS of A's $said dBFS"

step "B speaks again: A hears B"
PULSE_SERVER=$(pulse_of b) "$call_probe" tone 880 microphone_feed > /dev/null 2>&1 &
pids+=($!)
wait_for 30 hears a 880 || fail "A's speaker carries $(heard a), not B's 880 Hz"

step "A hangs up"
press_hang_up a
wait_for 30 grep -q "hub call to b@example.it: a@example.it ended" "$tmp/service.log" || fail "the call did not end"
step "done"
