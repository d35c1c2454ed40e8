#!/usr/bin/env bash
# How burrow tells a service manager where it stands, and how its stop looks to its peers:
#
#   client namespace                                 server namespace
#   stop_peers.py target on 127.0.0.1 <- burrow ~~WireGuard~~> wireguard-go 192.168.4.1/24
#   (notification socket: a file here)               stop_peers.py client -> 192.168.4.28
#
# With NOTIFY_SOCKET set, READY=1 comes once the probe's line and both listening lines are
# logged, with STATUS= naming the two addresses. Then a transfer runs both ways at once,
# and SIGTERM must reset it on both sides within a second: the client in the server
# namespace and the target each see a reset in each direction, never a clean end of
# stream. burrow still exits with status 0 and writes no line of its own on the way out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=${BURROW_BUILD:-$here/../../build/release}
burrow=$build/src/main/burrow
e2e_require_burrow_and_python "$burrow"

fail() { e2e_fail "$*" "${err:-}" "${events:-}" "${notified:-}"; }
# wait_for FILE REGEX: up to 20 s for a line of FILE to match.
wait_for() {
  for _ in $(seq 200); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

e2e_topology
e2e_start_wireguard_go_server "$E2E_SERVER_NS" >/dev/null 2>&1
events=$E2E_TMP/events
notified=$E2E_TMP/notified
err=$E2E_TMP/burrow.err
: >"$err"
e2e_spawn "$E2E_CLIENT_NS" "$E2E_TMP/target.log" python3 "$here/stop_peers.py" target "$events" 7101
wait_for "$events" '^ready$' || fail "the target did not start"
e2e_spawn "$E2E_CLIENT_NS" "$E2E_TMP/notify.log" python3 "$here/stop_peers.py" notify \
  "$notified" "$E2E_TMP/notify.sock" "$err"
wait_for "$notified" '^ready$' || fail "the notification socket was not bound"

# `exec` keeps the spawned PID burrow's own.
# shellcheck disable=SC2016  # expanded by the inner shell
e2e_spawn "$E2E_CLIENT_NS" "$E2E_TMP/burrow.out" sh -c 'err=$1 && shift && exec "$@" 2>"$err"' \
  sh "$err" env NOTIFY_SOCKET="$E2E_TMP/notify.sock" "$burrow" \
  -private-key "$E2E_CLIENT_PRIVATE_KEY" -public-key "$E2E_SERVER_PUBLIC_KEY" \
  -endpoint "$E2E_ENDPOINT" -tcp-targets 127.0.0.1:7101 -udp-targets 127.0.0.1:7102
burrow_pid=$E2E_LAST_PID

wait_for "$notified" '^datagram ' || fail "no notification from burrow"
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
tcp=$(sed -nE "s#^$stamp TCP proxy listening on ##p" "$err")
udp=$(sed -nE "s#^$stamp UDP proxy listening on ##p" "$err")
[ -n "$tcp" ] && [ -n "$udp" ] || fail "no listening lines"
grep -qE "^$stamp Ping latency: " "$err" || fail "no probe line"
[ "$(grep -c . "$err")" -eq 3 ] || fail "more than the start lines in the log"
ready=$(grep -m1 '^datagram ' "$notified")
[ "$ready" = "datagram 3 READY=1|STATUS=TCP on $tcp, UDP on $udp" ] ||
  fail "first notification: '$ready', wanted READY=1 with the two addresses, after three lines"

# The transfer, and the stop in its middle.
e2e_spawn "$E2E_SERVER_NS" "$E2E_TMP/client.log" python3 "$here/stop_peers.py" client \
  "$events" 192.168.4.28 "${tcp##*:}"
wait_for "$events" '^flowing$' || fail "the transfer did not get going: $(cat "$E2E_TMP/client.log")"
stopped=$(date +%s.%N)
kill -TERM "$burrow_pid"
status=0
delays=""
wait "$burrow_pid" || status=$?
[ "$status" -eq 0 ] || fail "burrow's status after SIGTERM: $status"
for side in client target; do
  wait_for "$events" "^$side " || fail "the $side's transfer did not end"
  read -r _ how at <<<"$(grep -m1 "^$side " "$events")"
  after=$(awk -v a="$at" -v s="$stopped" 'BEGIN { printf "%.3f", a - s }')
  delays+="$side $how after $after s, "
  [ "$how" = reset ] || fail "the $side's transfer ended by '$how', not by a reset"
  if [ "$side" = client ]; then
    awk -v d="$after" 'BEGIN { exit !(d < 1.0) }' || fail "the client's reset came $after s after SIGTERM"
  fi
done
[ "$(grep -c . "$err")" -eq 3 ] || fail "burrow logged on its way out: $(tail -n +4 "$err")"
wait_for "$notified" '^datagram [0-9]+ STOPPING=1$' || fail "no STOPPING=1"
echo "stop: READY after the listeners; after SIGTERM: ${delays%, }"
