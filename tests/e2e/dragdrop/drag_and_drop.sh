#!/usr/bin/env bash
# End to end, on a virtual X display with a D-Bus session and an unlocked keyring of its own:
# drag and drop between the "@crewDrive" window of the program (opened with the main window's
# "D" button, as a person opens it) and another program (dragdrop_peer), the mouse driven by
# xdotool, the documents put into the space and read back through the automation object.
#   out: a document pressed in the window's file list and released on the other program reaches
#        it with the bytes that the service holds, drag after drag: a row clicked, another
#        dragged, at once a third, then the first, each drop is of the row dragged; its temporary
#        copy lies in a folder of the process's own in one of the user's (both 0700) under the
#        runtime folder, never in the shared temporary folder, and goes when the program ends.
#   in:  a file dragged from the other program and released on the window's file list lands in
#        the personal folder, with its bytes, on the service.
#   filemanager: a document of some megabytes dragged to a folder window of a file manager (pcmanfm) lands
#        in that folder with its bytes.
#   drag_and_drop.sh out|in|filemanager TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION DRAGDROP-PEER
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
mode=$1 tavelo=$2 service=$3 config=$4 keyring_session=$5 peer=$6

tools="Xvfb xdotool dbus-run-session dbus-send gnome-keyring-daemon sqlite3"
[ "$mode" = filemanager ] && tools="$tools pcmanfm"
for tool in $tools; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
done

# shellcheck source=../waits.sh
. "$(dirname "$0")/../waits.sh"
own_session "$keyring_session" "$0" "$@"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

started=$(date +%s%N)
step() { echo "[$(( ($(date +%s%N) - started) / 1000000 )) ms] $*"; }
# On the error output: a failure inside $(...) (a drag's) would be taken for its result.
fail() {
  exec >&2
  echo "FAILED: $*"
  echo "--- windows"; xdotool search --onlyvisible --name '.' 2>/dev/null | while read -r w; do
    echo "$w $(xdotool getwindowname "$w" 2>/dev/null) $(xdotool getwindowgeometry "$w" 2>/dev/null | tr '\n' ' ')"; done || true
  echo "--- client output"; cat "$tmp/client.log" 2>/dev/null || true
  echo "--- peer output"; cat "$tmp/peer.log" 2>/dev/null || true
  echo "--- service log"; cat "$tmp/service.log" 2>/dev/null || true
  exit 1
}
has_line() { grep -q "$1" "$2" 2>/dev/null; }
# lines_of PATTERN FILE: how many lines of FILE match.
lines_of() { grep -c "$1" "$2" 2>/dev/null || true; }
logged() { grep -qE "^[^ ]+ $1" "$tmp/service.log"; }

# A display of its own: the server takes the first free number and tells it.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
pids+=($!)
wait_for 30 test -s "$tmp/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$tmp/display")"
step "display $DISPLAY"

# The service with an account of its own, on free ports.
user=drag@example.it
(umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F > "$tmp/key")
password=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" | "$service" --data "$tmp/service" add-user "$user" --password-stdin --nickname "Drag" >/dev/null
"$service" --data "$tmp/service" --key-file "$tmp/key" --listen 127.0.0.1:0 --hub-listen 127.0.0.1:0 --repeater-listen 127.0.0.1:0 --media-listen 127.0.0.1:0 --log \
  > "$tmp/addresses" 2> "$tmp/service.log" &
pids+=($!)
service_up() { [ "$(wc -l < "$tmp/addresses")" -ge 2 ]; }
wait_for 30 service_up || fail "the service did not start"
url=$(sed -n 1p "$tmp/addresses")
hub=$(sed -n 2p "$tmp/addresses")

# The program, logged on by itself with the remembered password, the terms accepted in their
# dialog, up to its main window.
printf '%s\n' "$password" | "$config" --url "$url" --hub "$hub" --key-file "$tmp/key" \
  --user "$user" --password-stdin || fail "the password could not be stored"
"$tavelo" > "$tmp/client.log" 2>&1 &
client=$!
pids+=($client)
window_of() { xdotool search --all --onlyvisible --pid "$client" --name "$1" 2>/dev/null | head -1 || true; }
has_window() { [ -n "$(window_of "$1")" ] || { kill -0 "$client" 2>/dev/null || fail "the program ended"; false; }; }
wait_for 60 has_window "Condizioni d'uso del servizio" || fail "no terms dialog"
for _ in 1 2 3; do
  terms=$(window_of "Condizioni d'uso del servizio")
  [ -n "$terms" ] || break
  give_focus "$terms" || true
  click_terms "$terms"
  wait_for 20 logged "terms accepted: $user" && break
done
wait_for 60 logged "terms accepted: $user" || fail "the terms were not accepted"
wait_for 60 has_window '^Tavelo 5\.00e$' || fail "no main window"
main=$(window_of '^Tavelo 5\.00e$')
# ole METHOD ARG...: a call of the program's automation object (dbus-send's typed arguments).
ole() {
  local m=$1; shift
  dbus-send --session --print-reply --reply-timeout=60000 --dest=it.quisma.Tavelo /OLETavelo \
    "it.quisma.Tavelo.IOLETavelo.$m" "$@"
}
ole_true() { ole "$@" 2>&1 | tee -a "$tmp/ole.log" | grep -q 'boolean true'; }
wait_for 60 ole_true OleIsLogged boolean:false string: string: || fail "the automation object says not logged on"
step "logged on"

# Documents in the personal folder, saved by another program through the automation object:
# enough of them that the window's file list is full of rows, each with bytes of every value.
home="Tavelo:\\$user\\"
mkdir -p "$tmp/documents"
count=$([ "$mode" = in ] && echo 3 || echo 30)
for i in $(seq -w 1 "$count"); do
  size=$((40000 + 1000 * 10#$i))
  # The file manager's documents are larger: each takes a while to fetch.
  [ "$mode" = filemanager ] && size=$((4 * 1024 * 1024 + 10#$i))
  head -c "$size" /dev/urandom > "$tmp/documents/relazione_$i.dat"
  ole_true OleSaveFile string:"${home}relazione_$i.dat" string:"$tmp/documents/relazione_$i.dat" int32:255 \
    string: string: string: || fail "relazione_$i.dat was not saved: $(tail -3 "$tmp/ole.log")"
done
step "$count documents saved"

# The "@crewDrive" window, as a person opens it: the main window's "D" button, the third of
# its upper tool row. No window manager runs: the window is put where nothing covers it and
# given the keyboard, as a window manager gives it to a window that opens.
xdotool windowraise "$main"
for _ in 1 2 3; do
  xdotool mousemove --window "$main" 71 57 click 1
  wait_for 20 has_window '^@crewDrive$' && break
done
has_window '^@crewDrive$' || fail "the D button opened no @crewDrive window"
drive=$(window_of '^@crewDrive$')
xdotool windowmove "$drive" 0 40
placed() { [ "$(xdotool getwindowgeometry "$drive" | sed -n 's/.*Position: \([0-9]*,[0-9]*\).*/\1/p')" = "0,40" ]; }
wait_for 30 placed || fail "the @crewDrive window does not move"
give_focus "$drive" || fail "the @crewDrive window does not take the keyboard"
geometry=$(xdotool getwindowgeometry "$drive" | sed -n 's/.*Geometry: //p')
width=${geometry%x*} height=${geometry#*x}
# a row of the file list (the right pane), in the middle of the window
row_x=$((width * 62 / 100)) row_y=$((40 + height / 2))
step "@crewDrive window ${width}x${height} at 0,40"

# The other program beside it, shown without taking the keyboard.
if [ "$mode" = filemanager ]; then
  mkdir -p "$tmp/cartella"
  HOME=$tmp pcmanfm --new-win "$tmp/cartella" > "$tmp/peer.log" 2>&1 &
  fm=$!
  pids+=($fm)
  fm_window() { xdotool search --all --onlyvisible --pid "$fm" --name 'cartella' 2>/dev/null | head -1 || true; }
  has_fm() { [ -n "$(fm_window)" ]; }
  wait_for 60 has_fm || fail "the file manager shows no window"
  # Its window is looked for again at each try: under load the one first seen was not always
  # there a moment later (a window of id 0 was moved).
  fm_placed() {
    local w; w=$(fm_window)
    [ -n "$w" ] || return 1
    xdotool getwindowgeometry "$w" 2>/dev/null | grep -q "Position: $((width + 40)),100" && return 0
    xdotool windowmove "$w" $((width + 40)) 100 2>/dev/null
    return 1
  }
  wait_for 30 fm_placed || fail "the file manager's window does not move"
  fm_geometry=$(xdotool getwindowgeometry "$(fm_window)" | sed -n 's/.*Geometry: //p')
  peer_x=$((width + 40 + ${fm_geometry%x*} / 2)) peer_y=$((100 + ${fm_geometry#*x} * 2 / 3))
  # The file manager took the keyboard as it opened (no window manager runs): the "@crewDrive"
  # window gets it back, as a person's click on it would give it.
  give_focus "$drive" || fail "the @crewDrive window does not take the keyboard back"
elif [ "$mode" = out ]; then
  "$peer" --at $((width + 40)),200 --receive "$tmp/received" > "$tmp/peer.log" 2>&1 &
else
  sent=$tmp/peer/consegna_dal_peer.txt
  mkdir -p "$tmp/peer"
  { printf 'consegna\r\n'; head -c 40000 /dev/urandom; } > "$sent"
  "$peer" --at $((width + 40)),200 --send "$sent" > "$tmp/peer.log" 2>&1 &
fi
pids+=($!)
if [ "$mode" != filemanager ]; then
  wait_for 60 has_line '^window ' "$tmp/peer.log" || fail "the other program shows no window"
  read -r _ peer_x peer_y < <(grep '^window ' "$tmp/peer.log" | head -1)
fi

# nudge_until X Y LINE LOG [BEFORE [SECONDS]]: the pointer moved by a few pixels about X,Y until
# LOG has the line once more than BEFORE times (a drag's source looks for its target at each
# move), for up to SECONDS (60).
nudge_until() {
  local x=$1 y=$2 line=$3 log=$4 before=${5:-0} i=0 end=$((SECONDS + ${6:-60}))
  until [ "$(lines_of "$line" "$log")" -gt "$before" ]; do
    [ "$SECONDS" -lt "$end" ] || return 1
    i=$((i + 1))
    xdotool mousemove $((x + i % 5)) $((y + i % 3))
    sleep 0.2
  done
}
# drag FROM_X FROM_Y TO_X TO_Y LINE LOG: a press, moves beyond the drag distance and on to the
# target until LOG says that the target takes the drag (only a drag that began gets there),
# and the release. The X server and each program keep the order of the presses and moves.
# A drag that never came over the target is made once more, as a person would: on a busy
# machine a press that came just after the last drop was sometimes lost.
drag() {
  local fx=$1 fy=$2 tx=$3 ty=$4 line=$5 log=$6 i before try
  # Only a line that this drag adds counts: an earlier drag's is there already.
  before=$(lines_of "$line" "$log")
  for try in 1 2; do
    xdotool mousemove "$fx" "$fy" mousedown 1 mousemove $((fx + 8)) "$fy" mousemove $((fx + 20)) $((fy + 4))
    for i in 1 2 3 4; do
      xdotool mousemove $((fx + (tx - fx) * i / 4)) $((fy + (ty - fy) * i / 4))
    done
    if nudge_until "$tx" "$ty" "$line" "$log" "$before" $((try == 1 ? 20 : 60)); then
      xdotool mouseup 1
      return 0
    fi
    xdotool mouseup 1
    step "drag $try from $fx,$fy came over no target" >&2
  done
  fail "no drag came over the target"
}

# drag_out Y: a drag from the file list's row at height Y to the other program; the name of the
# document it received (each drop's line comes after the ones before).
drag_out() {
  local y=$1 before copy name
  before=$(grep -c '^received ' "$tmp/peer.log" || true)
  drag "$row_x" "$y" "$peer_x" "$peer_y" '^over$' "$tmp/peer.log"
  got_one() { [ "$(grep -c '^received ' "$tmp/peer.log")" -gt "$before" ]; }
  wait_for 60 got_one || fail "the other program received no file from the drag at $y"
  copy=$(grep '^received ' "$tmp/peer.log" | sed -n "$((before + 1))s/^received //p")
  name=$(basename "$copy")
  [ -f "$tmp/documents/$name" ] || fail "the dropped file $name is none of the documents"
  cmp "$tmp/received" "$tmp/documents/$name" || fail "the bytes dropped from $y differ from $name's"
  echo "$copy"
}

if [ "$mode" = filemanager ]; then
  # The document is fetched before its drag begins (the pointer's moves wait meanwhile): the
  # pointer goes over the file manager's folder once the copy is whole, and is released there.
  xdotool mousemove "$row_x" "$row_y" mousedown 1 mousemove $((row_x + 8)) "$row_y" mousemove $((row_x + 20)) $((row_y + 4))
  copy_whole() {
    local f
    for f in "$XDG_RUNTIME_DIR"/tavelo-drag/*/relazione_*.dat; do
      [ -f "$f" ] && [ "$(stat -c %s "$f")" -eq "$(stat -c %s "$tmp/documents/$(basename "$f")")" ] && return 0
    done
    return 1
  }
  wait_for 120 copy_whole || { xdotool mouseup 1; fail "the dragged document was not fetched"; }
  for i in 1 2 3 4; do
    xdotool mousemove $((row_x + (peer_x - row_x) * i / 4)) $((row_y + (peer_y - row_y) * i / 4))
  done
  for i in $(seq 1 15); do xdotool mousemove $((peer_x + i % 5)) $((peer_y + i % 3)); sleep 0.2; done
  xdotool mouseup 1
  step "released on the file manager's folder"
  landed() {
    local f
    for f in "$tmp/cartella"/relazione_*.dat; do
      [ -f "$f" ] && cmp -s "$f" "$tmp/documents/$(basename "$f")" && return 0
    done
    return 1
  }
  wait_for 120 landed || fail "no whole document in the file manager's folder: $(ls -la "$tmp/cartella")"
  step "the file manager has $(basename "$(ls "$tmp/cartella"/relazione_*.dat | head -1)") with its bytes"
elif [ "$mode" = out ]; then
  # The documents are listed by name, so a row lower down holds a later name. A click on one
  # row, a drag of a row below it, at once a drag of a third further down, then of the first:
  # each drop is of the row under the pointer where its drag began.
  y0=$((row_y - 60)) y1=$row_y y2=$((row_y + 60))
  xdotool mousemove "$row_x" "$y0" click 1
  n1=$(basename "$(drag_out "$y1")")
  n2=$(basename "$(drag_out "$y2")")
  # The last drag's copy is looked at below: an earlier one may have gone already (a copy is
  # kept a minute after its drag).
  copy=$(drag_out "$y0"); n0=$(basename "$copy")
  step "dropped in turn: $n1, $n2, $n0"
  [[ "$n0" < "$n1" && "$n1" < "$n2" ]] || fail "the drops were not of the rows dragged: $n1, $n2, $n0"
  # The copy lies in the process's own folder in the user's own under the runtime folder.
  folder=$(dirname "$copy")
  [ "$(dirname "$(dirname "$folder")")" = "$XDG_RUNTIME_DIR" ] || fail "the copy lies in $folder, not under the runtime folder"
  for f in "$folder" "$(dirname "$folder")"; do
    [ "$(stat -c '%a %u' "$f")" = "700 $(id -u)" ] || fail "the copy's folder $f is $(stat -c '%a %U' "$f")"
  done
  [ -f "$copy" ] || fail "no temporary copy while the program runs"
  [ -z "$(ls -A "$TMPDIR")" ] || fail "files in the shared temporary folder: $(ls -A "$TMPDIR")"
  kill -TERM "$client"
  wait_for 60 bash -c "! kill -0 $client 2>/dev/null" || fail "the program did not end"
  status=0; wait "$client" || status=$?
  [ "$status" -eq 0 ] || fail "the program ended with status $status"
  step "the program ended"
  [ ! -e "$copy" ] || fail "the temporary copy outlived the program"
else
  drag "$peer_x" "$peer_y" "$row_x" "$row_y" '^accepted$' "$tmp/peer.log"
  step "released on the @crewDrive window's file list"
  wait_for 60 has_line '^sent ' "$tmp/peer.log" || fail "the other program's drag did not end"
  has_line '^sent [1-9]' "$tmp/peer.log" || fail "the drop was refused: $(grep '^sent ' "$tmp/peer.log")"
  # The program uploads what was dropped once the drop is over: the file is there when the
  # service has its record.
  saved() {
    [ "$(sqlite3 "$tmp/service/tavelo-service.sqlite" "SELECT count(*) FROM fs_nodes WHERE name = 'consegna_dal_peer.txt'")" = 1 ]
  }
  wait_for 60 saved || fail "the dropped file never reached the service"
  ole_true OleOpenFile string:"${home}consegna_dal_peer.txt" string:"$tmp/back.txt" string: string: string: \
    || fail "the dropped file is not in the personal folder: $(tail -3 "$tmp/ole.log")"
  cmp "$tmp/back.txt" "$sent" || fail "the service holds other bytes than the file dropped"
  [ -f "$sent" ] || fail "the dropped file went from where it was"
  step "the file is in the personal folder"
fi
if grep -a '^box ' "$tmp/client.log"; then fail "the program showed a message"; fi
echo "--- peer output"; cat "$tmp/peer.log"
step "PASSED"
