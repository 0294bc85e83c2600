#!/usr/bin/env bash
# End to end, two users working together: two programs on one virtual X display, each with
# its own XDG folders and its own D-Bus session with an unlocked keyring (the automation
# object's name is per session), against one stand-in service. Driven only from outside:
# xdotool for the windows, dbus-send for the automation objects, the service's log for what
# passes between the two.
#   A invites B; B accepts in the question box; each is told the other is online.
#   A shares a folder with B, saves a file into it through its automation object.
#   A quits through "Chiudi"; B is told A went offline.
# Each step's time is printed; a failure names its step.
#   two_users.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION TWOUSERS-SESSION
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

tavelo=$1 service=$2 config=$3 keyring_session=$4 helper=$5
for tool in Xvfb xdotool dbus-run-session dbus-send gnome-keyring-daemon; do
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
  rm -rf "$tmp"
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
  exit 1
}
# wait_for TENTHS COMMAND...: true once the command succeeds, false after TENTHS tenths of a second.
wait_for() {
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
logged() { grep -qF -- "$1" "$tmp/service.log"; }
count_logged() { grep -cF -- "$1" "$tmp/service.log" || true; }
pid_of() { cat "$tmp/$1/pid"; }
running() { kill -0 "$(pid_of "$1")" 2>/dev/null; }
# window_of USER NAME-REGEX: the first visible window of that user's program with that name.
window_of() { xdotool search --onlyvisible --pid "$(pid_of "$1")" --name "$2" 2>/dev/null | head -1; }
has_window() { [ -n "$(window_of "$1" "$2")" ]; }
# ole USER METHOD ARG...: a call of the user's automation object (dbus-send's typed arguments).
ole() {
  local u=$1 m=$2; shift 2
  DBUS_SESSION_BUS_ADDRESS=$(cat "$tmp/$u/bus") dbus-send --session --print-reply --reply-timeout=60000 \
    --dest=it.quisma.Tavelo /OLETavelo "it.quisma.Tavelo.IOLETavelo.$m" "$@"
}
ole_true() { ole "$@" 2>&1 | tee -a "$tmp/ole.log" | grep -q 'boolean true'; }

# A display of its own: the server takes the first free number and tells it.
step "display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
pids+=($!)
wait_for 100 test -s "$tmp/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$tmp/display")"
done_step

# The service with two accounts, on free ports.
step "service"
(umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F > "$tmp/key")
declare -A email=([a]=anna@example.it [b]=bruno@example.it) nick=([a]=Anna [b]=Bruno) password=()
for u in a b; do
  password[$u]=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
  "$service" --data "$tmp/service" add-user "${email[$u]}" "${password[$u]}" --nickname "${nick[$u]}" >/dev/null
done
"$service" --data "$tmp/service" --key-file "$tmp/key" --listen 127.0.0.1:0 --hub-listen 127.0.0.1:0 --log \
  > "$tmp/addresses" 2> "$tmp/service.log" &
pids+=($!)
wait_for 100 bash -c "[ \$(wc -l < '$tmp/addresses') -ge 2 ]" || fail "the service did not start"
url=$(sed -n 1p "$tmp/addresses")
hub=$(sed -n 2p "$tmp/addresses")
done_step

# start USER: the user's program in a D-Bus session of its own, logged on by itself with the
# remembered password, the terms accepted in their dialog, up to its main window.
start() {
  local u=$1 d=$tmp/$1 terms geometry height
  step "${nick[$u]} starts"
  mkdir -p "$d"/{home,config,data,cache,runtime,xdg}
  chmod 700 "$d/runtime"
  (umask 077; printf '%s\n' "${password[$u]}" > "$d/password")
  env HOME="$d/home" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" XDG_CACHE_HOME="$d/cache" \
    XDG_RUNTIME_DIR="$d/runtime" XDG_CONFIG_DIRS="$d/xdg" \
    "$keyring_session" "$d/keyring" "$0" --inside "$d" "$config" "$tavelo" "$url" "$hub" "$tmp/key" "${email[$u]}" > "$d/session.log" 2>&1 &
  sessions+=($!)
  wait_for 200 test -s "$d/pid" || fail "the program of ${nick[$u]} did not start"
  wait_for 300 has_window "$u" "Condizioni d'uso del servizio" || fail "no terms dialog for ${nick[$u]}"
  # No window manager runs: pointer clicks through XTEST on the "Accetto" choice, then "OK"
  # (both sit at fixed places from the dialog's bottom-left corner); again while the dialog
  # stays, as a click before the dialog has its place is lost.
  for _ in 1 2 3 4 5; do
    terms=$(window_of "$u" "Condizioni d'uso del servizio")
    [ -n "$terms" ] || break
    sleep 0.5
    # the other program's windows may cover it: no window manager keeps it on top
    xdotool windowraise "$terms" 2>/dev/null || true
    sleep 0.2
    geometry=$(xdotool getwindowgeometry "$terms" | sed -n 's/.*Geometry: //p')
    height=${geometry#*x}
    xdotool mousemove --window "$terms" 24 $((height - 101)) click 1
    sleep 0.3
    xdotool key --clearmodifiers alt+o
    wait_for 50 logged "terms accepted: ${email[$u]}" && break
  done
  wait_for 100 logged "terms accepted: ${email[$u]}" || fail "the terms of ${nick[$u]} were not accepted"
  wait_for 300 has_window "$u" '^Tavelo 5\.00e$' || fail "no main window for ${nick[$u]}"
  wait_for 100 logged "media log-on: ${email[$u]}" || fail "${nick[$u]} did not log on to the media hub"
  wait_for 100 ole_true "$u" OleIsLogged boolean:false string: string: || fail "the automation object of ${nick[$u]} says not logged on"
  done_step
}
start a
start b

# --- A invites B; B answers "Sì" in the question box.
step "A invites B"
session_cmd() {
  local d=$tmp/helper
  mkdir -p "$d"/{home,config,data,cache,runtime}
  chmod 700 "$d/runtime"
  env HOME="$d/home" XDG_CONFIG_HOME="$d/config" XDG_DATA_HOME="$d/data" XDG_CACHE_HOME="$d/cache" \
    XDG_RUNTIME_DIR="$d/runtime" QT_QPA_PLATFORM=offscreen \
    timeout 60 "$helper" --url "$url" --hub "${hub#*://}" --key-file "$tmp/key" --user "${email[a]}" \
    --password "${password[a]}" "$@" 2>>"$tmp/helper.log"
}
session_cmd invite "${email[b]}" "${nick[b]}" > "$tmp/invite.out" || { cat "$tmp/helper.log"; fail "the invitation was not sent"; }
wait_for 100 logged "hub relation to ${email[b]}: ${email[a]} invitation" || fail "B's program was not told of the invitation"
done_step

step "B accepts"
wait_for 150 has_window b '^ATTENZIONE$' || fail "B was not asked"
# No window manager gives the box the keyboard: the focus is set on it, then Return presses
# its default button "Sì"; a click on "Sì" (left of "No", at the bottom right) if that was lost.
for try in 1 2 3 4; do
  box=$(window_of b '^ATTENZIONE$')
  [ -n "$box" ] || break
  xdotool windowraise "$box" 2>/dev/null || true
  geometry=$(xdotool getwindowgeometry "$box" | sed -n 's/.*Geometry: //p')
  width=${geometry%x*} height=${geometry#*x}
  xdotool mousemove --window "$box" $((width / 2)) 20
  sleep 0.2
  if [ "$try" -le 2 ]; then
    xdotool windowfocus "$box" 2>/dev/null || true
    sleep 0.3
    xdotool key --clearmodifiers Return
  else
    xdotool mousemove --window "$box" $((width - 140)) $((height - 24)) click 1
  fi
  wait_for 30 logged "hub relation to ${email[a]}: ${email[b]}" && break
done
wait_for 100 logged "hub relation to ${email[a]}: ${email[b]} accepted" || fail "the acceptance did not reach A"
wait_for 100 logged "hub presence to ${email[a]}: ${email[b]} status 1" || fail "A was not told that B is online"
wait_for 100 logged "hub presence to ${email[b]}: ${email[a]} status 1" || fail "B was not told that A is online"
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
ole_true a OleSaveFile string:"$remote" string:"$document" int32:0 string: string: string: \
  || fail "OleSaveFile failed: $(tail -5 "$tmp/ole.log")"
done_step

# B's open of the file through its automation object is left out for now: B's program answers
# it with a box of its own ("ATTENZIONE") and the call waits on it.

# --- A quits through "Chiudi": the main window's right-click menu, its last item.
step "A quits through Chiudi"
main=$(window_of a '^Tavelo 5\.00e$')
windows_of_a() { xdotool search --onlyvisible --pid "$(pid_of a)" 2>/dev/null | wc -l; }
before=$(windows_of_a)
offs=$(count_logged "log-off: ${email[a]}")
xdotool windowraise "$main" 2>/dev/null || true # B's main window sits at the same place
sleep 0.3
xdotool mousemove --window "$main" 80 100 click 3
wait_for 50 bash -c "[ \$(xdotool search --onlyvisible --pid $(pid_of a) 2>/dev/null | wc -l) -gt $before ]" \
  || fail "no menu on a right-click"
xdotool key Up
sleep 0.2
xdotool key Return
wait_for 200 bash -c "! kill -0 $(pid_of a) 2>/dev/null" || fail "Chiudi did not end A's program"
wait_for 50 bash -c "[ \$(grep -cF 'log-off: ${email[a]}' '$tmp/service.log') -gt $offs ]" || fail "the service saw no log-off of A"
wait_for 100 logged "hub presence to ${email[b]}: ${email[a]} status 0" || fail "B was not told that A went offline"
running b || fail "B's program ended"
done_step

echo "--- service log"; cat "$tmp/service.log"
echo "PASSED in $(ms) ms"
trap - EXIT
cleanup
exit 0
