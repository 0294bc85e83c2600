#!/usr/bin/env bash
# End to end, on a virtual X display of its own, with no window manager: drag and drop between
# the explorer of the shared space (dragdrop_explorer: the real window and session against the
# stand-in service) and another program (dragdrop_peer), the mouse driven by xdotool.
#   out: a document pressed in the explorer's file list and released on the other program
#        reaches it with the bytes that the service holds; the temporary copy goes when the
#        explorer ends.
#   in:  a file dragged from the other program and released on the explorer's file panel
#        lands in the explorer's current folder, with its bytes, on the service.
#   drag_and_drop.sh out|in TAVELO-SERVICE DRAGDROP-EXPLORER DRAGDROP-PEER
# Exit 77 (skipped) when Xvfb or xdotool is missing.
set -euo pipefail
mode=$1 service=$2 explorer=$3 peer=$4

for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache \
  XDG_RUNTIME_DIR=$tmp/runtime XDG_CONFIG_DIRS=$tmp/xdg TMPDIR=$tmp/tmp QT_QPA_PLATFORM=xcb
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_DIRS" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

started=$(date +%s%N)
step() { echo "[$(( ($(date +%s%N) - started) / 1000000 )) ms] $*"; }
fail() {
  echo "FAILED: $*"
  echo "--- explorer status"; cat "$tmp/status" 2>/dev/null || true
  echo "--- explorer output"; cat "$tmp/explorer.log" 2>/dev/null || true
  echo "--- peer output"; cat "$tmp/peer.log" 2>/dev/null || true
  echo "--- service log"; cat "$tmp/service.log" 2>/dev/null || true
  exit 1
}
# shellcheck source=../waits.sh
. "$(dirname "$0")/../waits.sh"
alive() { for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || return 1; done; }
has_line() { grep -q "$1" "$2" 2>/dev/null; }
has_lines() { [ "$(wc -l < "$2")" -ge "$1" ]; }

# A display of its own: the server takes the first free number and tells it.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
pids+=($!)
wait_for 30 test -s "$tmp/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$tmp/display")"
step "display $DISPLAY"

# The service with an account of its own, on free ports.
(umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F > "$tmp/key")
password=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
"$service" --data "$tmp/service" add-user drag@example.it "$password" --nickname "Drag" >/dev/null
"$service" --data "$tmp/service" --key-file "$tmp/key" --listen 127.0.0.1:0 --hub-listen 127.0.0.1:0 --repeater-listen 127.0.0.1:0 --media-listen 127.0.0.1:0 --log \
  > "$tmp/addresses" 2> "$tmp/service.log" &
pids+=($!)
wait_for 30 has_lines 2 "$tmp/addresses" || fail "the service did not start"
url=$(sed -n 1p "$tmp/addresses")
hub=$(sed -n 2p "$tmp/addresses")
hub=${hub#*://}
step "service at $url"

# The document in the space: bytes of every value, so that no conversion goes unseen.
document=$tmp/relazione_prova.dat
head -c 150000 /dev/urandom > "$document"
# The file of the other program.
sent=$tmp/peer/consegna_dal_peer.txt
mkdir -p "$tmp/peer"
{ printf 'consegna\r\n'; head -c 40000 /dev/urandom; } > "$sent"

# The other program first, so that showing it takes nothing from the explorer.
if [ "$mode" = out ]; then
  "$peer" --at 880,100 --receive "$tmp/received" > "$tmp/peer.log" 2>&1 &
else
  "$peer" --at 880,100 --send "$sent" > "$tmp/peer.log" 2>&1 &
fi
pids+=($!)
wait_for 60 has_line '^window ' "$tmp/peer.log" || fail "the other program shows no window"
read -r _ peer_x peer_y < <(grep '^window ' "$tmp/peer.log" | head -1)

"$explorer" --url "$url" --hub "$hub" --key-file "$tmp/key" --user drag@example.it --password "$password" \
  --document "$document" --status "$tmp/status" --quit-file "$tmp/quit" > "$tmp/explorer.log" 2>&1 &
explorer_pid=$!
pids+=($explorer_pid)
wait_for 60 has_line '^ready$' "$tmp/status" || fail "the explorer is not ready"
read -r _ row_x row_y < <(grep '^row ' "$tmp/status")
read -r _ panel_x panel_y < <(grep '^panel ' "$tmp/status")
step "explorer ready: row at $row_x,$row_y, panel at $panel_x,$panel_y; other program at $peer_x,$peer_y"

# nudge_until X Y LINE LOG: the pointer moved by a few pixels about X,Y until LOG has the line
# (a drag's source looks for its target at each move), for up to 60 s.
nudge_until() {
  local x=$1 y=$2 line=$3 log=$4 i=0 end=$((SECONDS + 60))
  until has_line "$line" "$log"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    i=$((i + 1))
    xdotool mousemove $((x + i % 5)) $((y + i % 3))
    sleep 0.2
  done
}
# drag FROM_X FROM_Y TO_X TO_Y SOURCE_LOG TARGET_LOG: press and moves beyond the drag distance
# until the source says in SOURCE_LOG that its drag has begun, moves to the target until the
# target says in TARGET_LOG that it takes the drag (its answer then has gone to the source,
# which drops only on a target that answered so), and the release. The X server and each
# program keep the order of the presses and moves, so none waits for the one before.
drag() {
  local fx=$1 fy=$2 tx=$3 ty=$4 source_log=$5 target_log=$6 i
  xdotool mousemove "$fx" "$fy" mousedown 1 mousemove $((fx + 8)) "$fy" mousemove $((fx + 20)) $((fy + 4))
  nudge_until $((fx + 20)) $((fy + 4)) '^dragging$' "$source_log" || { xdotool mouseup 1; fail "no drag began"; }
  for i in 1 2 3 4; do
    xdotool mousemove $((fx + (tx - fx) * i / 4)) $((fy + (ty - fy) * i / 4))
  done
  nudge_until "$tx" "$ty" '^over$' "$target_log" || { xdotool mouseup 1; fail "the drag never came over the target"; }
  xdotool mouseup 1
}

if [ "$mode" = out ]; then
  drag "$row_x" "$row_y" "$peer_x" "$peer_y" "$tmp/status" "$tmp/peer.log"
  step "released on the other program"
  wait_for 60 test -f "$tmp/received" || fail "the other program received no file"
  step "the other program copied the dropped file"
  cmp "$tmp/received" "$tmp/status.d/relazione_prova.dat.held" || fail "the dropped file's bytes differ from the service's"
  cmp "$tmp/received" "$document" || fail "the dropped file's bytes differ from the document sent"
  ls "$TMPDIR"/relazione_prova.dat >/dev/null 2>&1 || fail "no temporary copy while the explorer runs"
  touch "$tmp/quit"
  wait_for 60 bash -c "! kill -0 $explorer_pid 2>/dev/null" || fail "the explorer did not end"
  wait "$explorer_pid" || fail "the explorer ended with status $?"
  step "the explorer ended"
  [ ! -e "$TMPDIR/relazione_prova.dat" ] || fail "the temporary copy outlived the explorer"
else
  drag "$peer_x" "$peer_y" "$panel_x" "$panel_y" "$tmp/peer.log" "$tmp/status"
  step "released on the explorer's file panel"
  wait_for 60 has_line '^listed consegna_dal_peer.txt$' "$tmp/status" || fail "the file did not land in the folder"
  step "the file is in the explorer's folder"
  cmp "$tmp/status.d/consegna_dal_peer.txt" "$sent" || fail "the service holds other bytes than the file dropped"
  [ -f "$sent" ] || fail "the dropped file went from where it was"
fi
if grep -q '^box ' "$tmp/status"; then fail "the explorer showed a message"; fi
echo "--- explorer status"; cat "$tmp/status"
echo "--- peer output"; cat "$tmp/peer.log"
step "PASSED"
