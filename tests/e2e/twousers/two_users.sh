#!/usr/bin/env bash
# End to end, two users working together: two programs on one virtual X display, each with
# its own XDG folders and its own D-Bus session with an unlocked keyring (the automation
# object's name is per session), against one stand-in service. Driven only from outside:
# xdotool for the windows, dbus-send for the automation objects, the service's log for what
# passes between the two.
#   A invites B through its contact dialog; B accepts in the question box; each is told the
#   other is online.
#   A shares a folder with B (a helper program's session command, as A), saves a file into
#   it through its automation object; B opens it through its own automation object and
#   gets the same bytes.
#   A writes to B in the chat window; B's tab shows the text, B answers, A's tab shows it.
#   A calls B, B answers in the ring window, both main windows show the call, A hangs up.
#   A quits through "Chiudi"; B is told A went offline.
# Each step's time is printed; a failure names its step (E2E_KEEP=1 keeps the folder with
# the logs and a picture of the screen).
#   two_users.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION TWOUSERS-SESSION SCREEN-PROBE
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail

# Inside one user's D-Bus session (started below through the keyring session): tells the bus
# and the program's process id, stores the password and becomes the program.
if [ "${1:-}" = --inside ]; then
  dir=$2 config=$3 tavelo=$4 url=$5 hub=$6 key=$7 email=$8
  printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS" > "$dir/bus"
  "$config" --url "$url" --hub "$hub" --key-file "$key" --user "$email" --password-stdin < "$dir/password" \
    > "$dir/config.log" 2>&1 || { echo "config failed" >> "$dir/config.log"; exit 1; }
  echo $$ > "$dir/pid"
  exec "$tavelo" > "$dir/client.log" 2>&1
fi

tavelo=$1 service=$2 config=$3 keyring_session=$4 helper=$5 probe=$6
for tool in Xvfb xdotool dbus-run-session dbus-send gnome-keyring-daemon pulseaudio; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
done

tmp=$(mktemp -d)
pids=() sessions=()
cleanup() {
  # The programs first: each D-Bus session then ends by itself, its bus and keyring with it.
  for f in "$tmp"/*/pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for p in "${sessions[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for p in "${sessions[@]}" "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${E2E_KEEP:-}" ]; then echo "kept: $tmp"; else remove_folder "$tmp"; fi
}
trap cleanup EXIT
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

started=$(date +%s%N)
current="start"
ms() { echo $(( ($(date +%s%N) - started) / 1000000 )); }
step() { current=$1; echo "[$(ms) ms] step: $1"; }
done_step() { echo "[$(ms) ms] done: $current"; }
fail() {
  echo "FAILED at step '$current' ($(ms) ms): $*"
  echo "--- windows"; xdotool search --name '.' 2>/dev/null | while read -r w; do
    n=$(xdotool getwindowname "$w" 2>/dev/null || true); [ -n "$n" ] && echo "$w $n"; done || true
  echo "--- service log"; cat "$tmp/service.log" 2>/dev/null || true
  for u in a b; do
    echo "--- client $u"; cat "$tmp/$u/client.log" 2>/dev/null || true
    cat "$tmp/$u/config.log" 2>/dev/null || true
  done
  [ -z "${E2E_KEEP:-}" ] || "$probe" shot "$tmp/fail.png" || true
  exit 1
}
# shellcheck source=../waits.sh
. "$(dirname "$0")/../waits.sh"
# shellcheck source=../sound.sh
. "$(dirname "$0")/../sound.sh"
logged() { grep -qF -- "$1" "$tmp/service.log"; }
count_logged() { grep -cF -- "$1" "$tmp/service.log" || true; }
pid_of() { cat "$tmp/$1/pid"; }
running() { kill -0 "$(pid_of "$1")" 2>/dev/null; }
# window_of USER NAME-REGEX: the first visible window of that user's program with that name
# (both conditions: xdotool matches either one unless told otherwise).
window_of() { xdotool search --all --onlyvisible --pid "$(pid_of "$1")" --name "$2" 2>/dev/null | head -1 || true; }
has_window() { [ -n "$(window_of "$1" "$2")" ]; }
# ole USER METHOD ARG...: a call of the user's automation object (dbus-send's typed arguments).
ole() {
  local u=$1 m=$2; shift 2
  DBUS_SESSION_BUS_ADDRESS=$(cat "$tmp/$u/bus") dbus-send --session --print-reply --reply-timeout=60000 \
    --dest=it.quisma.Tavelo /OLETavelo "it.quisma.Tavelo.IOLETavelo.$m" "$@"
}
ole_true() { ole "$@" 2>&1 | tee -a "$tmp/ole.log" | grep -q 'boolean true'; }
# box_text USER: the text of the last message box that the user's program showed (the program
# logs each box's caption and text).
box_text() { grep -a '^box ' "$tmp/$1/client.log" | tail -1; }
# ole_watched USER METHOD ARG...: ole_true, but a box that the user's program shows meanwhile
# fails the step with the box's text: the call would wait on the box until it is answered.
ole_watched() {
  local u=$1 call
  ole_true "$@" &
  call=$!
  pids+=("$call")
  call_or_box_over() { ! kill -0 "$call" 2>/dev/null || ! has_window "$u" '^(ATTENZIONE|ERRORE)$'; }
  while kill -0 "$call" 2>/dev/null; do
    if has_window "$u" '^(ATTENZIONE|ERRORE)$'; then
      wait_for 10 call_or_box_over || fail "$2: the program of ${nick[$u]} waits on a box: $(box_text "$u")"
    fi
    sleep 0.1
  done
  wait "$call"
}
# raise_focus WINDOW: on top and with the keyboard (no window manager does either), as far as
# the window takes it.
raise_focus() { give_focus "$1" || true; }
# answer_box USER: the user's information box, answered with its default button.
answer_box() {
  local box
  for _ in 1 2 3 4 5; do
    box=$(window_of "$1" '^ATTENZIONE$')
    [ -n "$box" ] || return 0
    raise_focus "$box"
    xdotool key --clearmodifiers Return
    wait_for 10 hidden "$box" || true
  done
  ! has_window "$1" '^ATTENZIONE$'
}
height_of() { xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: [0-9]*x//p'; }

# A display of its own: the server takes the first free number and tells it.
step "display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
pids+=($!)
wait_for 30 test -s "$tmp/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$tmp/display")"
done_step

# The service with two accounts, on free ports.
step "service"
(umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F > "$tmp/key")
declare -A email=([a]=anna@example.it [b]=bruno@example.it) nick=([a]=Anna [b]=Bruno) password=()
for u in a b; do
  password[$u]=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "${password[$u]}" | "$service" --data "$tmp/service" add-user "${email[$u]}" --password-stdin --nickname "${nick[$u]}" >/dev/null
done
"$service" --data "$tmp/service" --key-file "$tmp/key" --listen 127.0.0.1:0 --hub-listen 127.0.0.1:0 \
  --repeater-listen 127.0.0.1:0 --media-listen 127.0.0.1:0 --log \
  > "$tmp/addresses" 2> "$tmp/service.log" &
pids+=($!)
wait_for 30 bash -c "[ \$(wc -l < '$tmp/addresses') -ge 3 ]" || fail "the service did not start"
url=$(sed -n 1p "$tmp/addresses")
hub=$(sed -n 2p "$tmp/addresses")
done_step

# start USER: the user's program in a D-Bus session of its own, logged on by itself with the
# remembered password, the terms accepted in their dialog, up to its main window.
start() {
  local u=$1 d=$tmp/$1 terms
  step "${nick[$u]} starts"
  mkdir -p "$d"/{home,config,data,cache,runtime,xdg}
  chmod 700 "$d/runtime"
  (umask 077; printf '%s\n' "${password[$u]}" > "$d/password")
  # the call opens a microphone and a speaker: a sound server of its own
  start_sound_server "$d/pulse" "$d/pulse.log" || fail "no sound server for ${nick[$u]}"
  pids+=("$sound_pid")
  env PULSE_SERVER="unix:$d/pulse/native" HOME="$d/home" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" XDG_CACHE_HOME="$d/cache" \
    XDG_RUNTIME_DIR="$d/runtime" XDG_CONFIG_DIRS="$d/xdg" \
    "$keyring_session" "$d/keyring" "$0" --inside "$d" "$config" "$tavelo" "$url" "$hub" "$tmp/key" "${email[$u]}" > "$d/session.log" 2>&1 &
  sessions+=($!)
  wait_for 60 test -s "$d/pid" || fail "the program of ${nick[$u]} did not start"
  wait_for 60 has_window "$u" "Condizioni d'uso del servizio" || fail "no terms dialog for ${nick[$u]}"
  # No window manager runs: pointer clicks through XTEST on the "Accetto" choice, then "OK"
  # (both sit at fixed places from the dialog's bottom-left corner); again while the dialog
  # stays, as a click before the dialog has its place is lost.
  for _ in 1 2 3 4 5; do
    terms=$(window_of "$u" "Condizioni d'uso del servizio")
    [ -n "$terms" ] || break
    # the other program's windows may cover it: no window manager keeps it on top
    xdotool windowraise "$terms" 2>/dev/null || true
    click_terms "$terms"
    wait_for 10 logged "terms accepted: ${email[$u]}" && break
  done
  wait_for 30 logged "terms accepted: ${email[$u]}" || fail "the terms of ${nick[$u]} were not accepted"
  wait_for 60 has_window "$u" '^Tavelo 5\.00e$' || fail "no main window for ${nick[$u]}"
  wait_for 30 logged "media log-on: ${email[$u]}" || fail "${nick[$u]} did not log on to the media hub"
  wait_for 30 ole_true "$u" OleIsLogged boolean:false string: string: || fail "the automation object of ${nick[$u]} says not logged on"
  done_step
}
start a
start b

# The session command of a helper program, as A: what A would do in a dialog whose controls
# the test need not find.
session_cmd() {
  local d=$tmp/helper
  mkdir -p "$d"/{home,config,data,cache,runtime}
  chmod 700 "$d/runtime"
  env HOME="$d/home" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" XDG_CACHE_HOME="$d/cache" \
    XDG_RUNTIME_DIR="$d/runtime" QT_QPA_PLATFORM=offscreen \
    timeout 60 "$helper" --url "$url" --hub "${hub#*://}" --key-file "$tmp/key" --user "${email[a]}" \
    --password "${password[a]}" "$@" 2>>"$tmp/helper.log"
}
main_of() { window_of "$1" '^Tavelo 5\.00e$'; }
# visible_count USER: how many windows of the user's program show (a menu is one).
visible_count() { xdotool search --onlyvisible --pid "$(pid_of "$1")" 2>/dev/null | wc -l; }

# --- A invites B through A's own contact dialog: the settings menu ("≡", the right end
# of the upper tool row), "Gestione del @crewNet ...", its "+" button, then B's address and
# name in the add-contact dialog; B answers "Sì" in the question box.
step "A invites B"
main=$(main_of a)
before=$(visible_count a)
for _ in 1 2 3; do
  xdotool windowraise "$main" mousemove --window "$main" 148 57 click 1
  wait_for 10 bash -c "[ \$(xdotool search --onlyvisible --pid $(pid_of a) 2>/dev/null | wc -l) -gt $before ]" && break
done
[ "$(visible_count a)" -gt "$before" ] || fail "no settings menu"
# its items: nick name, start parameters, (a hidden one, a separator), the contacts
xdotool key Down Down Down Return
wait_for 30 has_window a '^@crewNet$' || fail "no contact dialog"
contacts=$(window_of a '^@crewNet$')
for _ in 1 2 3; do
  raise_focus "$contacts"
  # "+" at the dialog's bottom left
  xdotool mousemove --window "$contacts" 46 $(( $(height_of "$contacts") - 38 )) click 1
  wait_for 10 has_window a '^Aggiungi un nuovo utente' && break
done
has_window a '^Aggiungi un nuovo utente' || fail "no add-contact dialog"
raise_focus "$(window_of a '^Aggiungi un nuovo utente')"
# the address field has the keyboard; Tab leads to the name; Return is "Aggiungi"
xdotool type --delay 20 "${email[b]}"
xdotool key --clearmodifiers Tab
xdotool type --delay 20 "${nick[b]}"
xdotool key --clearmodifiers Return
wait_for 30 logged "hub relation to ${email[b]}: ${email[a]} invitation" || fail "B's program was not told of the invitation"
answer_box a || fail "a box of ${nick[a]} stayed: $(box_text a)"
# the contact dialog closes with "x" at its bottom right
no_contacts() { ! has_window a '^@crewNet$'; }
for _ in 1 2 3; do
  contacts=$(window_of a '^@crewNet$')
  [ -n "$contacts" ] || break
  raise_focus "$contacts"
  geometry=$(xdotool getwindowgeometry "$contacts" | sed -n 's/.*Geometry: //p')
  xdotool mousemove --window "$contacts" $(( ${geometry%x*} - 46 )) $(( ${geometry#*x} - 38 )) click 1
  wait_for 10 no_contacts && break
done
no_contacts || fail "the contact dialog stayed"
done_step

step "B accepts"
wait_for 60 has_window b '^ATTENZIONE$' || fail "B was not asked"
# No window manager gives the box the keyboard: the focus is set on it, then Return presses
# its default button "Sì"; a click on "Sì" (left of "No", at the bottom right) if that was lost.
for try in 1 2 3 4; do
  box=$(window_of b '^ATTENZIONE$')
  [ -n "$box" ] || break
  xdotool windowraise "$box" 2>/dev/null || true
  geometry=$(xdotool getwindowgeometry "$box" | sed -n 's/.*Geometry: //p')
  width=${geometry%x*} height=${geometry#*x}
  xdotool mousemove --window "$box" $((width / 2)) 20
  if [ "$try" -le 2 ]; then
    raise_focus "$box"
    xdotool key --clearmodifiers Return
  else
    xdotool mousemove --window "$box" $((width - 140)) $((height - 24)) click 1
  fi
  wait_for 10 logged "hub relation to ${email[a]}: ${email[b]}" && break
done
wait_for 30 logged "hub relation to ${email[a]}: ${email[b]} accepted" || fail "the acceptance did not reach A"
wait_for 30 logged "hub presence to ${email[a]}: ${email[b]} status 1" || fail "A was not told that B is online"
wait_for 30 logged "hub presence to ${email[b]}: ${email[a]} status 1" || fail "B was not told that A is online"
for u in a b; do answer_box "$u" || fail "a box of ${nick[$u]} stayed: $(box_text "$u")"; done
done_step

# --- A shares a folder with B, saves a file into it; B opens it: the same bytes.
step "A shares a folder with B"
session_cmd share Condivisa "${email[b]}" > "$tmp/share.out" || { cat "$tmp/helper.log"; fail "the folder was not shared"; }
grep -q '^shared ' "$tmp/share.out" || fail "the folder was not shared"
done_step

step "A saves a file into the shared folder"
document=$tmp/a/relazione.dat
{ printf 'relazione\r\n'; head -c 60000 /dev/urandom; } > "$document"
remote="Tavelo:\\${email[a]}\\Condivisa\\relazione.dat"
ole_watched a OleSaveFile string:"$remote" string:"$document" int32:0 string: string: string: \
  || fail "OleSaveFile failed: $(tail -5 "$tmp/ole.log")"
done_step

# B reaches A's folder below the root of the folders that contacts share.
step "B opens the file through its automation object"
copy=$tmp/b/home/relazione.dat
ole_watched b OleOpenFile string:"Tavelo:\\@crewNet\\${email[a]}\\Condivisa\\relazione.dat" string:"$copy" \
  string: string: string: || fail "OleOpenFile failed: $(tail -5 "$tmp/ole.log")"
cmp -s "$document" "$copy" || fail "B's copy differs from A's file"
done_step

# --- A writes to B, B answers. The chat window's title is its user's nick name; a message's
# text is read back from the transcript: the copy icon in front of it puts the text on the
# clipboard (and says so in a box).
# show_chat USER: the main window's "M" button (the second of the upper tool row) shows the
# chat window, which then has the keyboard.
show_chat() {
  local u=$1 main
  main=$(main_of "$u")
  for _ in 1 2 3; do
    has_window "$u" "^${nick[$u]}\$" && break
    xdotool windowraise "$main" mousemove --window "$main" 45 57 click 1
    wait_for 10 has_window "$u" "^${nick[$u]}\$" && break
  done
  has_window "$u" "^${nick[$u]}\$" || fail "no chat window for ${nick[$u]}"
  chat=$(window_of "$u" "^${nick[$u]}\$")
  raise_focus "$chat"
  # the text goes to the memo in the lower half (a click on the transcript takes the keyboard)
  xdotool mousemove --window "$chat" 210 $(( $(height_of "$chat") - 75 )) click 1
}
# last_message USER: the text of the last message of the user's current tab (the line break
# that ends every sent line dropped). The transcript shows its end; the copy icons stand at
# its left edge, so the lowest one found from the bottom up is the last message's. A hit
# shows in the program's log at once (its box says that the text was copied). The clicks are
# 6 pixels apart: nearer ones, as quick, would make a double click that selects the text.
last_message() {
  local u=$1 chat y copied
  chat=$(window_of "$u" "^${nick[$u]}\$")
  raise_focus "$chat"
  copied=$(grep -ac '^box ATTENZIONE: Il testo del messaggio' "$tmp/$u/client.log" || true)
  copied_more() { [ "$(grep -ac '^box ATTENZIONE: Il testo del messaggio' "$tmp/$u/client.log" || true)" -gt "$copied" ]; }
  # the clicks go on only while no hit shows (the box of the first hit holds the clicks after
  # it): the pace of the scan, not a wait; a hit seen late is waited for at the end
  for ((y = 148; y >= 64; y -= 6)); do
    xdotool mousemove --window "$chat" 21 "$y" click 1
    sleep 0.2
    copied_more && break
  done
  wait_for 10 copied_more || return 1
  wait_for 10 has_window "$u" '^ATTENZIONE$' && answer_box "$u" || return 1
  "$probe" clipboard | tr -d '\r'
}

step "A writes to B"
question="Ciao Bruno, hai visto la relazione? <&> :-)"
messages_to_b=$(count_logged "hub message to ${email[b]} from ${email[a]}")
show_chat a
xdotool type --delay 20 "$question"
# Return sends; with no tab open the contact picker asks for the recipient first.
xdotool key --clearmodifiers Return
wait_for 30 has_window a "^Seleziona l'utente" || fail "no contact picker for the message"
picker=$(window_of a "^Seleziona l'utente")
raise_focus "$picker"
xdotool key --clearmodifiers Return
wait_for 30 bash -c "[ \$(grep -cF 'hub message to ${email[b]} from ${email[a]}' '$tmp/service.log') -gt $messages_to_b ]" \
  || fail "the message did not reach B's program"
done_step

step "B reads the message and answers"
show_chat b
shown=$(last_message b) || fail "B's tab shows no message"
[ "$shown" = "$question" ] || fail "B's tab shows '$shown'"
# typed texts stay ASCII: xdotool types other characters by remapping a key for a moment,
# which a busy program can read with the old mapping
answer="Si, grazie Anna: la apro ora :-D"
messages_to_a=$(count_logged "hub message to ${email[a]} from ${email[b]}")
show_chat b
xdotool type --delay 20 "$answer"
xdotool key --clearmodifiers Return
wait_for 30 bash -c "[ \$(grep -cF 'hub message to ${email[a]} from ${email[b]}' '$tmp/service.log') -gt $messages_to_a ]" \
  || fail "the answer did not reach A's program"
done_step

step "A reads the answer"
shown=$(last_message a) || fail "A's tab shows no answer"
[ "$shown" = "$answer" ] || fail "A's tab shows '$shown'"
done_step

# --- A calls B from the main window's call button and the contact picker; B answers in its
# ring window; both main windows grow to hold the call; A hangs up with the red button.
step "A calls B"
main_a=$(main_of a) main_b=$(main_of b)
height_a=$(height_of "$main_a") height_b=$(height_of "$main_b")
xdotool windowraise "$main_a" mousemove --window "$main_a" 39 190 click 1
wait_for 30 has_window a "^Seleziona l'utente da chiamare" || fail "no contact picker for the call"
picker=$(window_of a "^Seleziona l'utente da chiamare")
raise_focus "$picker"
xdotool key --clearmodifiers Return
wait_for 30 logged "hub call to ${email[b]}: ${email[a]} ringing" || fail "B's program was not rung"
done_step

step "B answers in the ring window"
wait_for 60 has_window b '^WinRing$' || fail "no ring window for B"
answer_ring "$(window_of b '^WinRing$')" || fail "the ring window stayed"
wait_for 30 logged "hub call to ${email[a]}: ${email[b]} answered" || fail "A was not told that B answered"
grown() { [ "$(height_of "$1")" -gt "$2" ]; }
wait_for 30 grown "$main_a" "$height_a" || fail "A's main window shows no call"
wait_for 30 grown "$main_b" "$height_b" || fail "B's main window shows no call"
done_step

step "A hangs up"
xdotool windowraise "$main_a" mousemove --window "$main_a" 128 $(( $(height_of "$main_a") - 27 )) click 1
wait_for 30 logged "hub call to ${email[b]}: ${email[a]} ended" || fail "B's program was not told that the call ended"
shrunk() { [ "$(height_of "$1")" -le "$2" ]; }
wait_for 30 shrunk "$main_a" "$height_a" || fail "A's main window still shows the call"
wait_for 30 shrunk "$main_b" "$height_b" || fail "B's main window still shows the call"
done_step

# --- A quits through "Chiudi": the main window's right-click menu, its last item.
step "A quits through Chiudi"
main=$(window_of a '^Tavelo 5\.00e$')
windows_of_a() { xdotool search --onlyvisible --pid "$(pid_of a)" 2>/dev/null | sort; }
# a window of A's that was not there before: the menu (a balloon that closes meanwhile does not
# count, as it would if the windows were only counted)
new_window_of_a() { [ -n "$(comm -13 "$tmp/windows-before" <(windows_of_a))" ]; }
offs=$(count_logged "log-off: ${email[a]}")
menu=false
for _ in 1 2 3; do
  windows_of_a >"$tmp/windows-before"
  # B's main window sits at the same place
  xdotool windowraise "$main" mousemove --window "$main" 80 100 click 3
  if wait_for 10 new_window_of_a; then menu=true; break; fi
  xdotool key Escape # whatever menu the click opened elsewhere
done
$menu || fail "no menu on a right-click"
# the shown menu has the keyboard: the two keys reach it in their order
xdotool key Up
xdotool key Return
wait_for 60 bash -c "! kill -0 $(pid_of a) 2>/dev/null" || fail "Chiudi did not end A's program"
wait_for 30 bash -c "[ \$(grep -cF 'log-off: ${email[a]}' '$tmp/service.log') -gt $offs ]" || fail "the service saw no log-off of A"
wait_for 30 logged "hub presence to ${email[b]}: ${email[a]} status 0" || fail "B was not told that A went offline"
running b || fail "B's program ended"
done_step

echo "--- service log"; cat "$tmp/service.log"
echo "PASSED in $(ms) ms"
trap - EXIT
cleanup
exit 0
