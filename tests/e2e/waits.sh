# Sourced by the end-to-end scripts: their waits are on the event that a step needs (a window
# shown, the keyboard taken, a line in a log), never on a fixed time, as a busy machine may take
# many times as long as a quiet one for any step. The deadlines are the last resort for a step
# that never comes: far beyond what a loaded machine takes, reached only when the test fails.

# The desktop's virtual file systems stay out of the tests' sessions: on a desktop with gvfs, a
# session bus would start its daemon for the first program that uses GIO, and its FUSE folder
# in the session's runtime folder would outlive the session long enough to keep the test's
# folder from being removed.
export GIO_USE_VFS=local GVFS_DISABLE_FUSE=1 GVFS_REMOTE_VOLUME_MONITOR_IGNORE=1

# remove_folder DIR: the folder and all below it, once whatever is mounted below it is let go.
remove_folder() {
  local dir m
  dir=$(realpath -m "$1")
  # deepest first; octal escapes in /proc's list are left as they are (our folders have none)
  for m in $(awk -v d="$dir/" 'index($5 "/", d) == 1 { print $5 }' /proc/self/mountinfo | sort -r); do
    fusermount3 -u -z "$m" 2>/dev/null || fusermount -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  rm -rf "$dir"
}

# wait_for SECONDS COMMAND...: true as soon as the command succeeds (tried every tenth of a
# second), false when it still fails after SECONDS.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# shown WINDOW: the window is mapped (a dialog that closes is hidden, often not destroyed).
shown() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
# focused WINDOW: the X server gives the keyboard to the window.
focused() { [ "$(xdotool getwindowfocus -f 2>/dev/null)" = "$(($1))" ]; }
# give_focus WINDOW: on top and with the keyboard (no window manager does either); false when
# the window never takes it.
give_focus() {
  xdotool windowraise "$1" 2>/dev/null || true
  xdotool windowfocus "$1" 2>/dev/null || true
  wait_for 30 focused "$1"
}

# click_terms WINDOW: "Accetto" then "OK" in the dialog of the terms of use, by the pointer and
# the keyboard through XTEST (no window manager runs: both sit at fixed places from the
# dialog's bottom-left corner; the X server keeps the order of the two, and so does the program).
click_terms() {
  local height
  height=$(xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: [0-9]*x//p')
  xdotool mousemove --window "$1" 24 $((height - 101)) click 1
  xdotool key --clearmodifiers alt+o
}

# answer_ring WINDOW: "Accetta", left of the middle near the ring window's bottom, clicked again
# while the window stays (it shakes now and then, so a click can land beside the button).
answer_ring() {
  local geometry
  for _ in 1 2 3 4 5; do
    xdotool windowraise "$1" 2>/dev/null || true
    geometry=$(xdotool getwindowgeometry "$1" 2>/dev/null | sed -n 's/.*Geometry: //p')
    [ -n "$geometry" ] || return 0
    xdotool mousemove --window "$1" $((${geometry%x*} / 2 - 43)) $((${geometry#*x} - 37)) click 1
    wait_for 10 hidden "$1" && return 0
  done
  return 1
}
hidden() { ! shown "$1"; }

# own_session KEYRING-SESSION SCRIPT ARG...: run first, it runs the script again with the same
# arguments inside fresh XDG folders, a temporary folder, a D-Bus session and an unlocked
# keyring of their own (all under one folder, removed at the end), and exits with its status;
# run inside, it only sets $tmp to that folder.
own_session() {
  if [ -n "${E2E_TMP:-}" ]; then
    tmp=$E2E_TMP
    return 0
  fi
  local keyring_session=$1 status=0
  shift
  tmp=$(mktemp -d)
  trap 'remove_folder "$tmp"' EXIT
  export E2E_TMP=$tmp HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data \
    XDG_CACHE_HOME=$tmp/cache XDG_RUNTIME_DIR=$tmp/runtime XDG_CONFIG_DIRS=$tmp/xdg TMPDIR=$tmp/tmp
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_DIRS" "$TMPDIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
  "$keyring_session" "$tmp/keyring" "$@" || status=$?
  exit $status
}

# start_wm_display WIDTHxHEIGHT: a virtual display of that size (the server takes the first free
# number and tells it) with openbox on it, set as DISPLAY; the two processes in $wm_pids. False
# when either does not start.
start_wm_display() {
  local fd_file
  fd_file=$(mktemp)
  wm_pids=()
  Xvfb -displayfd 3 -screen 0 "${1}x24" -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
  wm_pids+=($!)
  wait_for 30 test -s "$fd_file" || { rm -f "$fd_file"; return 1; }
  export DISPLAY=":$(head -1 "$fd_file")"
  rm -f "$fd_file"
  openbox --sm-disable >/dev/null 2>&1 &
  wm_pids+=($!)
  wait_for 30 wm_running
}
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
