# A PulseAudio server of a test's own, for programs whose calls open a microphone and a speaker.
# Sourced by the end-to-end scripts after waits.sh.

# start_sound_server DIR LOG: the server in DIR, its log in LOG: a null sink "speaker" is the
# default sink, the monitor of a null sink "microphone_feed" the default source. Its address is
# "unix:DIR/native"; its process id is left in sound_pid. False when it does not come up.
start_sound_server() {
  local dir=$1 log=$2
  mkdir -p "$dir/home" "$dir/run" "$dir/state"
  printf '%s\n' "load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
    "load-module module-null-sink sink_name=speaker" "load-module module-null-sink sink_name=microphone_feed" \
    "set-default-sink speaker" "set-default-source microphone_feed.monitor" > "$dir/server.pa"
  HOME=$dir/home PULSE_RUNTIME_PATH=$dir/run PULSE_STATE_PATH=$dir/state \
    pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target=stderr > "$log" 2>&1 &
  sound_pid=$!
  wait_for 30 test -S "$dir/native"
}
