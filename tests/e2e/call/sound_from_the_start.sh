#!/usr/bin/env bash
# End to end, a call's sound comes whole from its first second on, also when another program's
# stream joins the speaker's sound server a few seconds in. A and B as in call.sh (a display, a
# D-Bus session, a keyring and a PulseAudio server each), each display under openbox. Both
# speakers are recorded from their monitors from before the call, by a recorder that asks for
# large pieces (so that the sound server's latency stays the call's own); A calls B and B answers
# in the ring window. The clients' logs say when the call connects (the moment the movie reports
# "OnConnected"); 3 s later a second player at 10 ms latency joins B's speaker, as a notification
# would; some 11 s after the connect A hangs up. From 1 s after the connect to the hang-up, under
# 1 % of each speaker's 10 ms pieces may be digital silence (what the sound server plays where
# the call gave it nothing in time). Each step prints its time, and each speaker its silent
# pieces second by second; a failure names its step (E2E_KEEP=1 keeps the folder with the logs).
#   sound_from_the_start.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION SCREEN-PROBE CALL-PROBE
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4 probe=$5 call_probe=$6

script_args=("$@")
# shellcheck source=parties.sh
. "$(dirname "$0")/parties.sh"
client_inside "$@"

command -v pacat >/dev/null || { echo "SKIPPED: pacat is missing"; exit 77; }
wm=openbox two_parties sound-start-e2e

# Each speaker, piece by piece, from before the call to past the hang-up.
step "both speakers recorded"
for u in a b; do
  PULSE_SERVER=$(pulse_of $u) "$call_probe" frames speaker.monitor 600000 > "$tmp/frames-$u" 2> "$tmp/frames-$u.log" &
  pids+=($!)
  printf -v "recorder_$u" '%s' "$!"
done
for u in a b; do
  wait_for 30 grep -q ready "$tmp/frames-$u" || fail "$u's speaker could not be recorded"
done

step "A calls B, B answers"
height_idle=$(main_height a)
a_calls_b
b_answers
connected_of() { grep -q "connected: the peer's media come in" "$tmp/client-$1.log"; }
for u in b a; do
  wait_for 60 connected_of $u || fail "$u's call did not connect"
done
connected=$(date +%s.%N)
# at_after SECONDS: waits until that long after the connect.
at_after() {
  local left
  left=$(awk -v c="$connected" -v s="$1" -v now="$(date +%s.%N)" 'BEGIN { d = c + s - now; print (d > 0 ? d : 0) }')
  sleep "$left"
}

# A player of digital silence, which leaves the count alone.
step "a second player at 10 ms latency joins B's speaker"
at_after 3
PULSE_SERVER=$(pulse_of b) pacat --raw --latency-msec=10 --device=speaker < /dev/zero 2> "$tmp/joined.log" &
pids+=($!)

step "A hangs up"
at_after 11
hung_up=$(date +%s.%N)
press_hang_up a
wait_for 30 grep -q "hub call to b@example.it: a@example.it ended" "$tmp/service.log" || fail "the call did not end"
# what a speaker played up to the click has been recorded once a piece heard after it is there
recorded() { awk -v h="$hung_up" '$2 != "" && $1 > h + 0.5 { found = 1 } END { exit !found }' "$tmp/frames-$1"; }
for u in a b; do
  wait_for 30 recorded $u || fail "$u's speaker recording stopped"
done
kill "$recorder_a" "$recorder_b" 2>/dev/null || true

# silent_share USER: the share of silent pieces on the user's speaker from 1 s after the connect to
# the hang-up, and for each second from the connect its silent pieces; false from 1 % on.
silent_share() {
  awk -v from="$(awk -v c="$connected" 'BEGIN { printf "%.3f", c + 1 }')" -v to="$hung_up" -v c="$connected" -v u="${1^^}" '
    $2 == "" { next }
    $1 >= c && $1 < to { s = int($1 - c); per[s] += $2 }
    $1 >= from && $1 < to { n++; silent += $2 }
    END {
      line = u "'"'"'s silent pieces in each second from the connect:"
      for (s = 0; s <= int(to - c); s++) line = line " " per[s] + 0
      print line
      printf "%s: %d of %d pieces silent (%.1f %%)\n", u, silent, n, n ? 100 * silent / n : 100
      exit !(n > 0 && silent * 100 < n)
    }' "$tmp/frames-$1"
}
step "B's speaker, which a second stream joined, from 1 s after the connect to the hang-up"
silent_share b || fail "B's speaker broke up"
step "A's speaker from 1 s after the connect to the hang-up"
silent_share a || fail "A's speaker broke up"
step "done"
