#!/usr/bin/env bash
# The start of the real binary against a wireguard-go server: the probe, the server
# reaching our tunnel address, the signals, and each way a start can fail.
#
#   client namespace                               server namespace
#   burrow 192.168.4.28 (in-process)  ~~UDP~~>     wireguard-go, 192.168.4.1/24
#   e2e0 10.99.0.2, fd00:99::2   <---- veth ---->  e2e0 10.99.0.1, fd00:99::1, UDP 51820
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
set +e
e2e_require_root_and_tun
burrow="${BURROW_BUILD:?}/src/main/burrow"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

e2e_topology
e2e_start_wireguard_go_server "$E2E_SERVER_NS" >/dev/null
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'

# run_burrow NAME ARGS...: starts burrow in the client namespace with the server's keys,
# its stdout and stderr apart in $E2E_TMP/NAME.out and NAME.err. SIGINT is put back to its
# default first: a script's background jobs start with it ignored.
run_burrow() {
  local name=$1
  shift
  ip netns exec "$E2E_CLIENT_NS" python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' "$burrow" "$@" >"$E2E_TMP/$name.out" 2>"$E2E_TMP/$name.err" </dev/null &
  BURROW_PID=$!
  E2E_PIDS+=("$BURROW_PID")
}

# wait_for_line FILE REGEX: up to 15 s.
wait_for_line() {
  for _ in $(seq 150); do
    grep -qE "$2" "$1" && return 0
    sleep 0.1
  done
  return 1
}

# wait_status PID: its exit status, waiting at most 20 s.
wait_status() {
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  wait "$1"
}

keys=(-private-key "$E2E_CLIENT_PRIVATE_KEY" -public-key "$E2E_SERVER_PUBLIC_KEY")

# The probe succeeds, the server reaches us, and each signal ends the process cleanly;
# the second SIGINT during the close changes nothing.
for signal in TERM INT; do
  for endpoint in "$E2E_ENDPOINT" "$E2E_ENDPOINT6"; do
    name="up-$signal-${endpoint//[^0-9a-f]/}"
    run_burrow "$name" "${keys[@]}" -endpoint "$endpoint"
    if ! wait_for_line "$E2E_TMP/$name.err" "^$stamp Ping latency: [0-9.]+(ns|µs|ms|s)$"; then
      fail "$name: no latency line"
      cat "$E2E_TMP/$name.err" >&2
      continue
    fi
    ip netns exec "$E2E_SERVER_NS" ping -c 2 -W 2 192.168.4.28 >/dev/null || fail "$name: server cannot ping us"
    [ "$(grep -c . "$E2E_TMP/$name.err")" -eq 1 ] || fail "$name: more than the latency line on stderr"
    grep -qE "^DEBUG: $stamp " "$E2E_TMP/$name.out" || fail "$name: no device log lines on stdout"
    grep -vqE "^(DEBUG|ERROR): $stamp " "$E2E_TMP/$name.out" && fail "$name: stdout line of another form"
    kill -"$signal" "$BURROW_PID"
    [ "$signal" = INT ] && kill -INT "$BURROW_PID" 2>/dev/null
    wait_status "$BURROW_PID"
    status=$?
    [ "$status" -eq 0 ] || fail "$name: exit status $status after SIG$signal"
  done
done

# Nothing answers at the endpoint: the probe gives up after its 10-second deadline.
start=$(date +%s)
run_burrow silent "${keys[@]}" -endpoint "$E2E_SERVER_IP:51999"
wait_status "$BURROW_PID"
status=$?
elapsed=$(($(date +%s) - start))
[ "$status" -eq 2 ] || fail "silent: status $status"
[ "$elapsed" -ge 9 ] || fail "silent: gave up after $elapsed s"
head -1 "$E2E_TMP/silent.err" | grep -qE "^$stamp i/o timeout$" || fail "silent: $(head -1 "$E2E_TMP/silent.err")"
sed -n 2p "$E2E_TMP/silent.err" | grep -qF "i/o timeout" || fail "silent: no crash report"

# SIGINT while the probe waits kills the process by the signal.
run_burrow interrupted "${keys[@]}" -endpoint "$E2E_SERVER_IP:51999"
sleep 2
kill -INT "$BURROW_PID"
wait_status "$BURROW_PID"
status=$?
[ "$status" -eq 130 ] || fail "interrupted: status $status, not killed by SIGINT"
[ -s "$E2E_TMP/interrupted.err" ] && fail "interrupted: wrote $(cat "$E2E_TMP/interrupted.err")"

# Start-up failures: NAME|STATUS|FIRST STDERR MESSAGE|STDOUT ERROR (or -)|ARGS
other_key=$(wg genkey)
short_key=$(head -c 16 /dev/urandom | base64)
ipc="IPC error -22: failed to set"
while IFS='|' read -r name status message device args; do
  [ -n "$name" ] || continue
  eval "set -- $args"
  run_burrow "$name" "$@"
  wait_status "$BURROW_PID"
  got=$?
  first=$(head -1 "$E2E_TMP/$name.err")
  [ "$got" -eq "$status" ] || fail "$name: status $got, want $status"
  [ "$first" = "${first%% *} ${first#* }" ] && [[ "$first" =~ ^$stamp\ (.*)$ ]] && [ "${BASH_REMATCH[1]}" = "$message" ] ||
    fail "$name: stderr '$first', want '$message'"
  if [ "$status" -eq 2 ]; then
    sed -n 2p "$E2E_TMP/$name.err" | grep -qF "$message" || fail "$name: crash report does not carry the message"
  else
    [ "$(grep -c . "$E2E_TMP/$name.err")" -eq 1 ] || fail "$name: more than one stderr line"
  fi
  if [ "$device" != - ]; then
    grep -qxE "ERROR: $stamp $(printf '%s' "$device" | sed 's/[][\.*^$()+?{}|]/\\&/g')" "$E2E_TMP/$name.out" ||
      fail "$name: stdout lacks the device's error line: $(cat "$E2E_TMP/$name.out")"
  fi
done <<EOT
no-arguments|2|$ipc private_key: key must be 64 hex digits, got 0|$ipc private_key: key must be 64 hex digits, got 0|
bad-private-key|1|Error decoding base64:illegal base64 data at input byte 3|-|-private-key abc- -public-key "$E2E_SERVER_PUBLIC_KEY"
bad-public-key|1|Error decoding base64:illegal base64 data at input byte 40|-|-private-key "$other_key" -public-key "${E2E_SERVER_PUBLIC_KEY%=}"
both-bad|1|Error decoding base64:illegal base64 data at input byte 0|-|-private-key =bad -public-key -nope
short-key|2|$ipc private_key: key must be 64 hex digits, got 32|$ipc private_key: key must be 64 hex digits, got 32|-private-key "$short_key" -public-key "$E2E_SERVER_PUBLIC_KEY"
no-public-key|2|IPC error -22: failed to get peer by public key: key must be 64 hex digits, got 0|IPC error -22: failed to get peer by public key: key must be 64 hex digits, got 0|-private-key "$other_key"
no-endpoint|2|$ipc endpoint : not an ip:port|$ipc endpoint : not an ip:port|-private-key "$other_key" -public-key "$E2E_SERVER_PUBLIC_KEY"
host-name-endpoint|2|$ipc endpoint localhost:51820: invalid IP address "localhost"|$ipc endpoint localhost:51820: invalid IP address "localhost"|-private-key "$other_key" -public-key "$E2E_SERVER_PUBLIC_KEY" -endpoint localhost:51820
prefix-server-ip|2|$ipc allowed ip: invalid prefix "192.168.4.1/24/32": invalid IP address "192.168.4.1/24"|$ipc allowed ip: invalid prefix "192.168.4.1/24/32": invalid IP address "192.168.4.1/24"|-private-key "$other_key" -public-key "$E2E_SERVER_PUBLIC_KEY" -endpoint "$E2E_ENDPOINT" -server-ip 192.168.4.1/24
ipv6-server-ip|2|dial: no suitable address found|-|-private-key "$other_key" -public-key "$E2E_SERVER_PUBLIC_KEY" -endpoint "$E2E_ENDPOINT" -server-ip fd00::1
EOT

# An address that does not parse ends the process before anything is made: a crash
# report and no log line.
run_burrow bad-tunnel-ip -tunnel-ip " 192.168.4.28"
wait_status "$BURROW_PID"
status=$?
[ "$status" -eq 2 ] || fail "bad-tunnel-ip: status $status"
head -1 "$E2E_TMP/bad-tunnel-ip.err" | grep -qF '" 192.168.4.28"' || fail "bad-tunnel-ip: $(head -1 "$E2E_TMP/bad-tunnel-ip.err")"
grep -qE "^$stamp " "$E2E_TMP/bad-tunnel-ip.err" && fail "bad-tunnel-ip: a log line was written"
[ -s "$E2E_TMP/bad-tunnel-ip.out" ] && fail "bad-tunnel-ip: the device wrote to stdout"

if [ "$failures" -eq 0 ]; then
  echo "bringup: all cases passed"
  exit 0
fi
exit 1
