# What the end-to-end call tests share: the set-up of two users, each one's sound server (a null sink "speaker", the
# monitor of the null sink "microphone_feed", into which a sine of the user's own plays, as the
# microphone), its client with a test picture as camera, what its speaker carries, and the
# buttons of its main window. Sourced with the script's arguments in script_args and the tools'
# paths set (tavelo, service, config, keyring_session, probe, call_probe); the script then
# runs client_inside "$@", which runs the client when the script is started inside a user's
# keyring session, and two_parties.
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=../waits.sh
. "$here/../waits.sh"
# shellcheck source=../sound.sh
. "$here/../sound.sh"
# shellcheck source=../two_clients.sh
. "$here/../two_clients.sh"

# Inside one user's keyring session: the remembered log-on, then the client.
client_inside() {
  [ -n "${E2E_CLIENT:-}" ] || return 0
  unset E2E_CLIENT
  local config=$3
  printf '%s\n' "$E2E_PASSWORD" | "$config" --url "$E2E_URL" --hub "$E2E_HUB" --key-file "$E2E_KEY" \
    --user "$E2E_USER" --password-stdin --av-config "$E2E_AVCONFIG"
  unset E2E_PASSWORD
  # the library's trace lines, the UDP relay's among them, and the call engine's on standard error
  QT_LOGGING_RULES="tavelo.trace.info=true;tavelo.avcall.info=true" exec "$1"
}

# two_parties NAME [SERVICE-OPTION...]: the test's folder (kept with E2E_KEEP=1) and its clean-up, two displays, the
# service with A and B as each other's contacts, each one's sound server (A's microphone a sine
# of 440 Hz, B's of 880 Hz; A's random chirps with feed_a=chirps), and both logged on, A's camera
# red and B's blue. The displays are 1280x800, or screen_a and screen_b where the script sets
# them. With wm=openbox set, each display has that window manager; with no_sound_b
# set, B has no sound server (its client is pointed at one that never starts). Exit 77 (skipped)
# when a tool is missing.
two_parties() {
  local tool
  for tool in Xvfb xdotool dbus-run-session gnome-keyring-daemon sqlite3 pulseaudio ${wm:+$wm xprop}; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
  done
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  pids=()
  trap cleanup EXIT
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM PULSE_SERVER
  began=$(date +%s.%N)
  step_name="start"
  two_displays "${screen_a:-1280x800}" "${screen_b:-1280x800}"
  [ "${wm:-}" = openbox ] && { window_manager a; window_manager b; }
  service_with_two_contacts "${@:2}"

  step "the sound servers"
  start_pulse a "${feed_a:-440}"
  [ -n "${no_sound_b:-}" ] || start_pulse b 880

  step "A logs on"
  start_client a a@example.it "$password_a" FF0000
  log_on a a@example.it
  step "B logs on"
  start_client b b@example.it "$password_b" 0000FF
  log_on b b@example.it
}
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${E2E_KEEP:-}" ] || remove_folder "$tmp"
}

# window_manager USER: openbox on the user's display, once it has taken the display.
# An openbox that ended before it took the display is started once more.
window_manager() {
  step "openbox on $1's display"
  local try wm
  wm_up() { on "$1" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wm_up_or_gone() { wm_up "$1" || ! kill -0 "$wm" 2>/dev/null; }
  for try in 1 2; do
    DISPLAY=$(display_of "$1") openbox --sm-disable > "$tmp/openbox-$1.log" 2>&1 &
    wm=$!
    pids+=($wm)
    wait_for 60 wm_up_or_gone "$1" || true
    wm_up "$1" && return 0
    step "openbox $try on $1's display: $(tr '\n' ' ' < "$tmp/openbox-$1.log")"
  done
  fail "openbox did not start on $1's display"
}

pulse_of() { echo "unix:$tmp/$1/pulse/native"; }
# start_pulse USER HZ: the user's sound server, its process id in pulse_pid_USER, and a sine
# of HZ (random chirps when HZ is "chirps") into its microphone, its player's id in feed_pid_USER.
start_pulse() {
  local u=$1 hz=$2
  start_sound_server "$tmp/$1/pulse" "$tmp/pulse-$u.log" || fail "no sound server for $u"
  pids+=("$sound_pid")
  printf -v "pulse_pid_$u" '%s' "$sound_pid"
  if [ "$hz" = chirps ]; then
    PULSE_SERVER=$(pulse_of "$u") "$call_probe" chirps microphone_feed > /dev/null 2>&1 &
  else
    PULSE_SERVER=$(pulse_of "$u") "$call_probe" tone "$hz" microphone_feed > /dev/null 2>&1 &
  fi
  pids+=($!)
  printf -v "feed_pid_$u" '%s' "$!"
}
# The strongest tone on a user's speaker over half a second, and its level: "HZ DBFS".
heard() { PULSE_SERVER=$(pulse_of "$1") "$call_probe" listen speaker.monitor 500; }
hears() {
  local f
  f=$(heard "$1" | cut -d' ' -f1)
  awk -v f="$f" -v want="$2" 'BEGIN { exit !(f >= want - 2 && f <= want + 2) }'
}
# Silent: below -50 dBFS.
silent() {
  local l
  l=$(heard "$1" | cut -d' ' -f2)
  awk -v l="$l" 'BEGIN { exit !(l < -50) }'
}

# start_client USER EMAIL PASSWORD COLOUR: XDG folders, a keyring session, a display and a sound
# server of the user's own; the camera a test picture of the colour given (RRGGBB), or the
# camera named in camera_USER when the script set it.
start_client() {
  local u=$1 email=$2 password=$3 colour=$4 home=$tmp/$1 camera_var=camera_$1
  local camera=${!camera_var:-test:#$colour}
  mkdir -p "$home"/{home,config,data,cache,runtime,xdg}
  chmod 700 "$home/runtime"
  env HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" XDG_CONFIG_DIRS="$home/xdg" DISPLAY="$(display_of "$u")" \
    PULSE_SERVER="$(pulse_of "$u")" E2E_AVCONFIG="<AVCONFIG camera=\"$camera\" echo=\"1\"/>" \
    E2E_CLIENT=1 E2E_PASSWORD="$password" E2E_URL="$url" E2E_HUB="$hub" E2E_KEY="$tmp/key" E2E_USER="$email" \
    "$keyring_session" "$home/keyring" "$0" "${script_args[@]}" > "$tmp/client-$u.log" 2>&1 &
  pids+=($!)
}

main_of() { window_of "$1" '^Tavelo 5\.00e$'; }
main_height() { xdo "$1" getwindowgeometry "$(main_of "$1")" | sed -n 's/.*Geometry: [0-9]*x//p'; }
tool_row() { echo $(( $(main_height "$1") - 56 )); }
# The main window's buttons, from its top left corner: the call button, and in the bottom tool
# row the microphone "m" and the camera "c"; the hang-up below them.
press_call() { xdo "$1" mousemove --window "$(main_of "$1")" 39 190 click 1; }
press_microphone() { xdo "$1" mousemove --window "$(main_of "$1")" 30 "$(tool_row "$1")" click 1; }
press_camera() { xdo "$1" mousemove --window "$(main_of "$1")" 56 "$(tool_row "$1")" click 1; }
press_hang_up() { xdo "$1" mousemove --window "$(main_of "$1")" 128 $(( $(main_height "$1") - 27 )) click 1; }

# A calls B in the contact picker (B, the only contact, is chosen by Return); B's ring window.
a_calls_b() {
  press_call a
  wait_for 30 has_window a "^Seleziona l'utente da chiamare" || fail "no contact picker"
  on a give_focus "$(window_of a "^Seleziona l'utente da chiamare")" || fail "the contact picker takes no keyboard"
  xdo a key --clearmodifiers Return
  wait_for 60 has_window b '^WinRing$' || fail "no ring window for B"
}

# B accepts in its ring window.
b_answers() { on b answer_ring "$(window_of b '^WinRing$')" || fail "the ring window stayed"; }

# The colour in the middle of a user's main window (the call panel's picture): RRGGBB.
middle_colour() {
  local X Y WIDTH HEIGHT
  eval "$(xdo "$1" getwindowgeometry --shell "$(main_of "$1")" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
  DISPLAY=$(display_of "$1") "$probe" pixel $(( X + WIDTH / 2 )) $(( Y + HEIGHT / 2 ))
}
# The peer's name, in white in the middle of the call panel, where the picture was.
shows_name() {
  local X Y WIDTH HEIGHT
  eval "$(xdo "$1" getwindowgeometry --shell "$(main_of "$1")" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
  [ -n "$(DISPLAY=$(display_of "$1") "$probe" find FFFFFF $(( X + WIDTH / 2 - 40 )) $(( Y + HEIGHT / 2 - 15 )) 80 30)" ]
}
# How many times a second the middle strip of a user's call panel shows a new picture, over MS ms.
picture_changes() {
  local X Y WIDTH HEIGHT
  eval "$(xdo "$1" getwindowgeometry --shell "$(main_of "$1")" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
  DISPLAY=$(display_of "$1") "$probe" changes "$X" $(( Y + HEIGHT / 2 - 2 )) "$WIDTH" 4 "$2"
}
reddish() { case $(middle_colour "$1") in [E-F]?0[0-3]0[0-3]) return 0 ;; *) return 1 ;; esac; }
bluish() { case $(middle_colour "$1") in 0[0-3]0[0-3][E-F]?) return 0 ;; *) return 1 ;; esac; }
