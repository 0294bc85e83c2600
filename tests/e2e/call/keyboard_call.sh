#!/usr/bin/env bash
# End to end, under openbox on each user's display (A's 1600x900, B's 1920x1080), two calls
# placed, answered and hung up with the keyboard alone: every key goes to whichever window has
# the keyboard focus, as a person's would. A's main window is first moved away from where
# openbox put it, B's stays where openbox centred it; each stays in its place while B's ring
# shakes it, while the call docks into it and after it undocks.
#   1. A opens its menu with the Menu key and chooses "Chiama"; in the contact picker A goes
#      from the first contact ("Aldo", never logged on) down to B and presses Return. B's ring
#      window takes the keyboard, and once it has shaken B's main window, Space on "Accetta"
#      answers. A's hang-up button has the keyboard once the call docks: Space hangs up.
#   2. A's call button has the keyboard once the call undocked: Space, the contact, Return. B
#      answers as before and hangs up with its menu's "Riaggancia".
#   keyboard_call.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION SCREEN-PROBE CALL-PROBE
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4 probe=$5 call_probe=$6

script_args=("$@")
# shellcheck source=parties.sh
. "$(dirname "$0")/parties.sh"
client_inside "$@"

wm=openbox screen_a=1600x900 screen_b=1920x1080 third_contact=Aldo
command -v xwininfo >/dev/null || { echo "SKIPPED: xwininfo is missing"; exit 77; }
two_parties keyboard-call

# key USER KEY...: the keys typed on the user's display, into whatever has its keyboard.
key() { local u=$1; shift; xdo "$u" key --clearmodifiers "$@"; }
focused_on() { on "$1" focused "$2"; }
# place USER: "X Y" of the user's main window as the X server has it.
place() {
  on "$1" xwininfo -id "$(main_of "$1")" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}'
}
height_idle=$(main_height a)
in_call() { [ "$(main_height "$1")" -gt "$height_idle" ]; }
idle() { [ "$(main_height "$1")" -le "$height_idle" ]; }
# kept USER WHEN: the main window is where it was moved to.
kept() {
  local now
  now=$(place "$1")
  [ "$now" = "${placed[$1]}" ] || fail "$1's main window moved from ${placed[$1]} to $now $2"
}
ends() { [ "$(grep -c "hub call to $2@example.it: $1@example.it ended" "$tmp/service.log")" -ge "$3" ]; }
menu_shown() { [ "$(xdo "$1" search --onlyvisible --pid "$2" 2>/dev/null | wc -l)" -ge 2 ]; }
declare -A placed pid
moved() { [ "$(place "$1")" != "$2" ]; }
step "A's main window moved away from the centre"
at_start=$(place a)
xdo a windowmove "$(main_of a)" 130 90
wait_for 10 moved a "$at_start" || fail "A's main window did not move from $at_start"
for u in a b; do
  pid[$u]=$(xdo "$u" getwindowpid "$(main_of "$u")")
  placed[$u]=$(place "$u")
  echo "$u's main window at ${placed[$u]}"
  # the keyboard to the main window, as a click on it would give
  on "$u" give_focus "$(main_of "$u")" || fail "$u's main window takes no keyboard"
done

# picks_b: in A's contact picker, once it has the keyboard, from the first contact down to B
# and Return; B's ring window then takes the keyboard and Space answers.
picks_b_and_b_answers() {
  wait_for 30 has_window a "^Seleziona l'utente da chiamare" || fail "no contact picker"
  local picker
  picker=$(window_of a "^Seleziona l'utente da chiamare")
  wait_for 30 focused_on a "$picker" || fail "the contact picker did not take the keyboard"
  key a ctrl+Home Down Return
  wait_for 60 has_window b '^WinRing$' || fail "no ring window for B: $(grep -E 'hub call' "$tmp/service.log" | tail -3)"
  grep -q "hub call to aldo@example.it" "$tmp/service.log" && fail "A called Aldo"
  local ring
  ring=$(window_of b '^WinRing$')
  wait_for 30 focused_on b "$ring" || fail "B's ring window did not take the keyboard"
  wait_for 30 moved b "${placed[b]}" || fail "the ring does not shake B's main window"
  key b space
  wait_for 30 in_call a || fail "A's main window shows no call"
  wait_for 30 in_call b || fail "B's main window shows no call"
  for u in a b; do
    wait_for 30 focused_on "$u" "$(main_of "$u")" || fail "$u's main window does not have the keyboard in the call"
    kept "$u" "when the call docked"
  done
}
after_hang_up() {
  for u in a b; do
    wait_for 30 idle "$u" || fail "$u's main window still shows the call"
    kept "$u" "when the call undocked"
  done
}

step "1: A calls from the Menu key's menu"
key a Menu
wait_for 30 menu_shown a "${pid[a]}" || fail "no menu on the Menu key"
# From the bottom: "Chiudi", "@crewDrive ...", "Invia messaggio ...", then ("Riaggancia" is
# off without a call) "Chiama".
key a Up Up Up Up Return
picks_b_and_b_answers
step "1: A hangs up with Space"
key a space
wait_for 30 ends a b 1 || fail "A's Space did not end the call"
after_hang_up

step "2: A calls with Space on its call button"
wait_for 30 focused_on a "$(main_of a)" || fail "A's main window does not have the keyboard after the call"
key a space
picks_b_and_b_answers
step "2: B hangs up from its menu"
key b Menu
wait_for 30 menu_shown b "${pid[b]}" || fail "no menu on B's Menu key"
# From the bottom: "Chiudi", "@crewDrive ...", "Invia messaggio ...", "Riaggancia".
key b Up Up Up Up Return
wait_for 30 ends b a 1 || fail "B's menu did not end the call"
after_hang_up
step "done"
