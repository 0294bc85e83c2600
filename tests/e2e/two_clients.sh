# What the end-to-end tests of two clients on two displays (A and B) share: their step and
# failure reports, commands on a user's display, the two displays, the service with the two
# users as each other's contacts, and a user's log-on through its dialogs. Sourced after
# waits.sh, with tmp, began, step_name, service and probe set.

step() {
  step_name=$1
  awk -v now="$(date +%s.%N)" -v began="$began" -v name="$1" 'BEGIN { printf "[%6.1f s] %s\n", now - began, name }'
}
fail() {
  echo "FAILED at \"$step_name\": $*"
  echo "--- service log"; cat "$tmp/service.log" 2>/dev/null || true
  for log in "$tmp"/client-*.log "$tmp"/pulse-*.log; do echo "--- $(basename "$log")"; cat "$log"; done 2>/dev/null || true
  for u in a b; do
    echo "--- windows of $u"; DISPLAY=$(display_of $u) xdotool search --onlyvisible --name '.' getwindowname %@ 2>/dev/null || true
  done
  if [ -n "${E2E_KEEP:-}" ]; then
    DISPLAY=$display_a "$probe" shot "$tmp/fail-a.png" || true
    DISPLAY=$display_b "$probe" shot "$tmp/fail-b.png" || true
    echo "pictures in $tmp"
  fi
  exit 1
}
display_of() { if [ "$1" = a ]; then echo "$display_a"; else echo "$display_b"; fi; }
# xdotool on a user's display.
xdo() { local u=$1; shift; DISPLAY=$(display_of "$u") xdotool "$@"; }
# on USER COMMAND...: the command with the user's display.
on() { local u=$1; shift; DISPLAY=$(display_of "$u") "$@"; }
window_of() { xdo "$1" search --onlyvisible --name "$2" 2>/dev/null | head -1 || true; }
has_window() { [ -n "$(window_of "$1" "$2")" ]; }


# two_displays SIZE_A [SIZE_B]: A's display of that size (WIDTHxHEIGHT), B's of SIZE_B
# (1280x800 when not given); sets display_a and display_b.
two_displays() {
  step "two virtual displays"
  # Each server takes the first free number and tells it (a number picked here could be taken
  # at the same moment by another test's server).
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3>"$tmp/display-a" >/dev/null 2>&1 &
  pids+=($!)
  wait_for 30 test -s "$tmp/display-a" || fail "Xvfb did not start"
  display_a=":$(head -1 "$tmp/display-a")"
  Xvfb -displayfd 3 -screen 0 "${2:-1280x800}x24" -nolisten tcp 3>"$tmp/display-b" >/dev/null 2>&1 &
  pids+=($!)
  wait_for 30 test -s "$tmp/display-b" || fail "Xvfb did not start"
  display_b=":$(head -1 "$tmp/display-b")"
}

# service_with_two_contacts [OPTION...]: the service, with the options given, and the accounts
# a@example.it ("Anna") and b@example.it ("Bruno"), already each other's contacts; with
# third_contact set, also aldo@example.it of that nickname, a contact of A's who never logs on;
# sets password_a, password_b, url, hub.
service_with_two_contacts() {
  step "the service with two contacts"
  (umask 077; od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F > "$tmp/key")
  password_a=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
  password_b=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$password_a" | "$service" --data "$tmp/service" add-user a@example.it --password-stdin --nickname "Anna" >/dev/null
  printf '%s\n' "$password_b" | "$service" --data "$tmp/service" add-user b@example.it --password-stdin --nickname "Bruno" >/dev/null
  db=$tmp/service/tavelo-service.sqlite
  id_a=$(sqlite3 "$db" "SELECT id FROM accounts WHERE email = 'a@example.it'")
  id_b=$(sqlite3 "$db" "SELECT id FROM accounts WHERE email = 'b@example.it'")
  [ -n "$id_a" ] && [ -n "$id_b" ] || fail "no accounts in the service's data"
  if [ -n "${third_contact:-}" ]; then
    printf '%s\n' "pw-$third_contact" | "$service" --data "$tmp/service" add-user aldo@example.it --password-stdin --nickname "$third_contact" >/dev/null
    local id_c
    id_c=$(sqlite3 "$db" "SELECT id FROM accounts WHERE email = 'aldo@example.it'")
    [ -n "$id_c" ] || fail "no third account in the service's data"
    sqlite3 "$db" "INSERT INTO contacts (account_a, account_b) VALUES (min($id_a, $id_c), max($id_a, $id_c));" ||
      fail "the third contact could not be written"
  fi
  sqlite3 "$db" "INSERT INTO contacts (account_a, account_b) VALUES (min($id_a, $id_b), max($id_a, $id_b));
    CREATE TABLE IF NOT EXISTS subscriptions (from_account INTEGER NOT NULL, to_account INTEGER NOT NULL,
      PRIMARY KEY (from_account, to_account));
    INSERT INTO subscriptions VALUES ($id_a, $id_b), ($id_b, $id_a);" || fail "the contacts could not be written"
  "$service" --data "$tmp/service" --key-file "$tmp/key" --listen 127.0.0.1:0 --hub-listen 127.0.0.1:0 \
    --repeater-listen 127.0.0.1:0 --media-listen 127.0.0.1:0 --log "$@" > "$tmp/addresses" 2> "$tmp/service.log" &
  pids+=($!)
  service_up() { [ "$(wc -l < "$tmp/addresses")" -ge 4 ]; }
  wait_for 30 service_up || fail "the service did not start"
  url=$(sed -n 1p "$tmp/addresses")
  hub=$(sed -n 2p "$tmp/addresses")
}

# The terms of use, "Accetto" then "OK" (clicked again when the dialog stays for long: a click
# before the dialog has its place is lost), and the question of the other user's invitation,
# answered "Sì" (its default button), in either order.
log_on() {
  local u=$1 email=$2 terms box clicked=0 end=$((SECONDS + 90))
  while [ "$SECONDS" -lt "$end" ]; do
    terms=$(window_of "$u" "Condizioni d'uso del servizio")
    if [ -n "$terms" ] && [ "$SECONDS" -ge "$clicked" ]; then
      on "$u" click_terms "$terms"
      clicked=$((SECONDS + 20))
    fi
    box=$(window_of "$u" '^ATTENZIONE$')
    if [ -n "$box" ]; then
      xdo "$u" windowactivate --sync "$box" 2>/dev/null || xdo "$u" windowfocus --sync "$box" || true
      xdo "$u" key --clearmodifiers Return
      on "$u" wait_for 10 hidden "$box" || true
    fi
    grep -q "terms accepted: $email" "$tmp/service.log" && [ -z "$box" ] && has_window "$u" '^Tavelo 5\.00e$' && return 0
    sleep 0.1
  done
  fail "$u did not log on"
}
