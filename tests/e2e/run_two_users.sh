#!/usr/bin/env bash
# End to end, ./run itself for two users on a virtual display with a D-Bus session and a keyring
# of its own: the first ./run starts the service and its client, ./run --second-user a second
# client on that service. Closing the first client leaves the service running for the second;
# once the second closes too, the first ./run stops the service and ends.
#   run_two_users.sh SOURCE-DIR BUILD-DIR KEYRING-SESSION
# Exit 77 (skipped) when a tool is missing or the build tree is not the one ./run uses.
set -euo pipefail
src=$1 build=$2 keyring_session=$3

for tool in Xvfb dbus-run-session gnome-keyring-daemon flock pgrep; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
done
[ "$(cd "$build" && pwd -P)" = "$(cd "$src/build" 2>/dev/null && pwd -P)" ] ||
  { echo "SKIPPED: ./run uses $src/build, the tests were built in $build"; exit 77; }

# shellcheck source=waits.sh
. "$(dirname "$0")/waits.sh"
own_session "$keyring_session" "$0" "$@"

pids=()
cleanup() {
  for p in "${pids[@]}"; do pkill -TERM -P "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  for log in "$tmp"/run*.log; do echo "--- $(basename "$log")"; cat "$log"; done 2>/dev/null || true
  exit 1
}

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
pids+=($!)
wait_for 30 test -s "$tmp/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$tmp/display")"

# ./run's service on ports of this test's own; the programs are built already.
port=$((20000 + $$ % 9000 * 3))
export TAVELO_RUN_PORT=$port TAVELO_RUN_DIR=$tmp/run TAVELO_RUN_INNER=1
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
listening && { echo "SKIPPED: port $port is in use"; exit 77; }

# client_of PID: the client that the ./run of that process started, in $client.
client_of() {
  client=$(pgrep -f -P "$1" "/bin/tavelo$" 2>/dev/null | head -1)
  [ -n "$client" ] || { kill -0 "$1" 2>/dev/null || fail "a ./run ended before its client started"; false; }
}
ended_process() { ! kill -0 "$1" 2>/dev/null; }
stays_line() { grep -q "The service stays" "$tmp/run1.log"; }

"$src/run" > "$tmp/run1.log" 2>&1 &
first=$!
pids+=($first)
wait_for 120 client_of "$first" || fail "the first ./run started no client"
first_client=$client
listening || fail "the service does not listen"

"$src/run" --second-user > "$tmp/run2.log" 2>&1 &
second=$!
pids+=($second)
wait_for 120 client_of "$second" || fail "the second ./run started no client"
second_client=$client

# The first user closes the client (SIGTERM closes it as "Chiudi" does).
kill -TERM "$first_client"
wait_for 60 ended_process "$first_client" || fail "the first client did not end"
wait_for 60 stays_line || fail "the first ./run did not keep the service for the second client"
listening || fail "the service stopped under the second user's client"
kill -0 "$second_client" 2>/dev/null || fail "the second client ended"

# The second closes too: the first ./run stops the service and ends.
kill -TERM "$second_client"
wait_for 60 ended_process "$second" || fail "the second ./run did not end"
wait_for 60 ended_process "$first" || fail "the first ./run did not end once both clients closed"
listening && fail "the service still listens"
echo "PASSED"
