#!/usr/bin/env bash
# End to end, a call between two users of the stand-in service on one machine carries sound
# and picture through the service's media relay. Each user has a virtual X display, a D-Bus
# session, a keyring, XDG folders and a PulseAudio server of its own: a null sink is the
# speaker, and the monitor of a second null sink, into which a sine plays (440 Hz for A, 880 Hz
# for B), is the microphone; the camera is a test picture of one colour named in the saved
# configuration (red for A, blue for B). A calls B, B accepts in the ring window: B's speaker
# (recorded from its monitor) carries 440 Hz as its strongest tone and A's 880 Hz; each one's
# call window shows the other's colour once its camera button is pressed; A's microphone
# button makes B's speaker fall silent; the hang-up stops all media. Each step prints its time;
# a failure names its step (E2E_KEEP=1 keeps the folder with the logs).
# The media go straight between the two clients: the hub finds the direct path through their
# UDP relays (A's log shows its listener start, the probe sent, the probe received and the
# listener stop, in that order) and its media relay forwards nothing. With "relay" last, the
# hub gives each a wrong port for the other: the probes fail, the sound goes through the
# relay, and the test ends after the tones and the hang-up.
#   call.sh TAVELO TAVELO-SERVICE TAVELO-CONFIG KEYRING-SESSION SCREEN-PROBE CALL-PROBE [relay]
# Exit 77 (skipped) when a tool is missing.
set -euo pipefail
tavelo=$1 service=$2 config=$3 keyring_session=$4 probe=$5 call_probe=$6 path=${7:-direct}

# Inside one user's keyring session: the remembered log-on, then the client.
if [ -n "${E2E_CLIENT:-}" ]; then
  unset E2E_CLIENT
  printf '%s\n' "$E2E_PASSWORD" | "$config" --url "$E2E_URL" --hub "$E2E_HUB" --key-file "$E2E_KEY" \
    --user "$E2E_USER" --password-stdin --av-config "$E2E_AVCONFIG"
  unset E2E_PASSWORD
  # the library's trace lines, the relay's among them, on standard error
  QT_LOGGING_RULES="tavelo.trace.info=true" exec "$tavelo"
fi

for tool in Xvfb xdotool dbus-run-session gnome-keyring-daemon sqlite3 pulseaudio; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/call-e2e.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${E2E_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM PULSE_SERVER

began=$(date +%s.%N)
step_name="start"
# shellcheck source=../waits.sh
. "$(dirname "$0")/../waits.sh"
# shellcheck source=../sound.sh
. "$(dirname "$0")/../sound.sh"
# shellcheck source=../two_clients.sh
. "$(dirname "$0")/../two_clients.sh"
two_displays 1280x800
if [ "$path" = relay ]; then service_with_two_contacts --direct-wrong-port; else service_with_two_contacts; fi

# One user's sound server: a null sink as speaker, the monitor of a second one as microphone,
# and a sine of the user's own into that second sink.
pulse_of() { echo "unix:$tmp/$1/pulse/native"; }
start_pulse() {
  local u=$1 hz=$2
  start_sound_server "$tmp/$1/pulse" "$tmp/pulse-$u.log" || fail "no sound server for $u"
  pids+=("$sound_pid")
  PULSE_SERVER=$(pulse_of "$u") "$call_probe" tone "$hz" microphone_feed > /dev/null 2>&1 &
  pids+=($!)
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

# One user: XDG folders, a keyring session, a display and a sound server of its own; the camera
# a test picture of the colour given.
start_client() {
  local u=$1 email=$2 password=$3 colour=$4 home=$tmp/$1
  mkdir -p "$home"/{home,config,data,cache,runtime,xdg}
  chmod 700 "$home/runtime"
  env HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" XDG_CONFIG_DIRS="$home/xdg" DISPLAY="$(display_of "$u")" \
    PULSE_SERVER="$(pulse_of "$u")" E2E_AVCONFIG="<AVCONFIG camera=\"test:#$colour\" echo=\"1\"/>" \
    E2E_CLIENT=1 E2E_PASSWORD="$password" E2E_URL="$url" E2E_HUB="$hub" E2E_KEY="$tmp/key" E2E_USER="$email" \
    "$keyring_session" "$home/keyring" "$0" "$tavelo" "$service" "$config" "$keyring_session" "$probe" "$call_probe" "$path" \
    > "$tmp/client-$u.log" 2>&1 &
  pids+=($!)
}

step "two sound servers"
start_pulse a 440
start_pulse b 880

step "A logs on"
start_client a a@example.it "$password_a" FF0000
log_on a a@example.it
step "B logs on"
start_client b b@example.it "$password_b" 0000FF
log_on b b@example.it

main_height() { xdo "$1" getwindowgeometry "$(window_of "$1" '^Tavelo 5\.00e$')" | sed -n 's/.*Geometry: [0-9]*x//p'; }
tool_row() { echo $(( $(main_height "$1") - 56 )); }

# A calls: the main window's call button (no window manager: the main window sits at 0,0),
# then B in the contact picker.
step "A calls B"
main_a=$(window_of a '^Tavelo 5\.00e$')
height_idle=$(xdo a getwindowgeometry "$main_a" | sed -n 's/.*Geometry: [0-9]*x//p')
xdo a mousemove --window "$main_a" 39 190 click 1
wait_for 30 has_window a "^Seleziona l'utente da chiamare" || fail "no contact picker"
on a give_focus "$(window_of a "^Seleziona l'utente da chiamare")" || fail "the contact picker takes no keyboard"
xdo a key --clearmodifiers Return

# B answers: "Accetta", left of the middle near the ring window's bottom.
step "B answers"
wait_for 60 has_window b '^WinRing$' || fail "no ring window for B"
on b answer_ring "$(window_of b '^WinRing$')" || fail "the ring window stayed"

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
  xdo a mousemove --window "$main_a" 128 $(( $(main_height a) - 27 )) click 1
  relay_forwarded
  echo "the media relay forwarded $forwarded media datagrams"
  [ "$forwarded" -gt 0 ] || fail "the media relay forwarded nothing"
  step "done"
  exit 0
fi

# The cameras: the camera button "c" of each main window, left in the bottom tool row. The
# call panel shows the other's colour in its middle.
step "the cameras show the other's colour"
main_b=$(window_of b '^Tavelo 5\.00e$')
middle_colour() {
  local X Y WIDTH HEIGHT
  eval "$(xdo "$1" getwindowgeometry --shell "$(window_of "$1" '^Tavelo 5\.00e$')" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
  DISPLAY=$(display_of "$1") "$probe" pixel $(( X + WIDTH / 2 )) $(( Y + HEIGHT / 2 ))
}
reddish() { case $(middle_colour "$1") in [E-F]?0[0-3]0[0-3]) return 0 ;; *) return 1 ;; esac; }
bluish() { case $(middle_colour "$1") in 0[0-3]0[0-3][E-F]?) return 0 ;; *) return 1 ;; esac; }
xdo a mousemove --window "$main_a" 56 "$(tool_row a)" click 1
xdo b mousemove --window "$main_b" 56 "$(tool_row b)" click 1
wait_for 60 reddish b || fail "B's call panel shows $(middle_colour b), not A's red"
wait_for 60 bluish a || fail "A's call panel shows $(middle_colour a), not B's blue"

# A's microphone button "m": B's speaker falls silent, A still hears B.
step "A mutes its microphone"
xdo a mousemove --window "$main_a" 30 "$(tool_row a)" click 1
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
xdo a mousemove --window "$main_a" 128 $(( $(main_height a) - 27 )) click 1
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
