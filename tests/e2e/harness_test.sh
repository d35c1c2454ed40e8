#!/usr/bin/env bash
# Self-test of lib.sh: brings a wireguard-go server up in a server namespace joined by veth
# to a client namespace, checks what `wg show` reports there, and checks that the trap
# leaves no namespace, process or control socket behind: when a test ends well, when it
# fails half-way and when it is terminated by a signal.
#
#   client namespace  e2e0 10.99.0.2 <-- veth --> e2e0 10.99.0.1  server namespace
#                                                 wireguard-go, 192.168.4.1/24, UDP 51820
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
e2e_require_root_and_tun

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# One test, run in a child shell so that its trap fires when it ends. It writes what it
# made to $1; with $2 "check" it checks the server, "fail" ends with status 5 at once, and
# "hang" waits to be terminated.
inner_test() {
  local made=$1 mode=$2
  e2e_topology
  e2e_start_wireguard_go_server "$E2E_SERVER_NS"
  echo "$E2E_CLIENT_NS $E2E_SERVER_NS $E2E_WG_PID $E2E_WG_IFNAME" >"$made.tmp"
  mv "$made.tmp" "$made"
  [ "$mode" = fail ] && exit 5
  if [ "$mode" = hang ]; then
    for _ in $(seq 300); do sleep 0.1; done
    exit 0
  fi

  show=$(ip netns exec "$E2E_SERVER_NS" wg show "$E2E_WG_IFNAME")
  grep -qF "peer: $E2E_CLIENT_PUBLIC_KEY" <<<"$show" || fail "peer missing: $show"
  grep -qF "allowed ips: 192.168.4.28/32" <<<"$show" || fail "allowed ips: $show"
  grep -qF "listening port: 51820" <<<"$show" || fail "listen port: $show"
  grep -qF "public key: $E2E_SERVER_PUBLIC_KEY" <<<"$show" || fail "server key: $show"
  [ "$E2E_ENDPOINT" = "10.99.0.1:51820" ] || fail "endpoint $E2E_ENDPOINT"
  [ "$E2E_ENDPOINT6" = "[fd00:99::1]:51820" ] || fail "endpoint $E2E_ENDPOINT6"
  [ "$(echo "$E2E_CLIENT_PRIVATE_KEY" | wg pubkey)" = "$E2E_CLIENT_PUBLIC_KEY" ] ||
    fail "client key pair does not match"
  # Read whole before it is searched: grep -q ends at its first match, and under pipefail
  # the writer's SIGPIPE would fail the pipeline when the machine is busy.
  addresses=$(ip -n "$E2E_SERVER_NS" -o addr show dev "$E2E_WG_IFNAME")
  grep -qF "192.168.4.1/24" <<<"$addresses" || fail "server tunnel address missing: $addresses"
  ip netns exec "$E2E_CLIENT_NS" ping -c 1 -W 2 "$E2E_SERVER_IP" >/dev/null ||
    fail "server veth address unreachable from the client namespace"
  # The server listens where the endpoint says.
  sockets=$(ip netns exec "$E2E_SERVER_NS" ss -uln)
  grep -q ":51820 " <<<"$sockets" || fail "nothing on UDP 51820"
  # The host's namespace has none of it.
  ! ip link show e2e0 >/dev/null 2>&1 || fail "veth end in the host namespace"
  exit 0
}

check_gone() {
  local client server pid ifname
  read -r client server pid ifname <"$1"
  namespaces=$(ip netns list)
  ! grep -qwF -e "$client" -e "$server" <<<"$namespaces" || fail "namespace left behind"
  ! kill -0 "$pid" 2>/dev/null || fail "wireguard-go $pid left running"
  [ ! -e "/var/run/wireguard/$ifname.sock" ] || fail "control socket left behind"
}

made=$(mktemp -u)
trap 'rm -f "$made"' EXIT

(inner_test "$made" check) || fail "the harness checks failed"
check_gone "$made"

status=0
(inner_test "$made" fail) || status=$?
[ "$status" -eq 5 ] || fail "a failing test's status became $status"
check_gone "$made"

rm -f "$made"
(inner_test "$made" hang) &
inner=$!
for _ in $(seq 100); do
  [ -e "$made" ] && break
  sleep 0.1
done
[ -e "$made" ] || fail "the terminated test did not start"
kill -TERM "$inner"
status=0
wait "$inner" || status=$?
[ "$status" -eq 143 ] || fail "a terminated test's status became $status"
check_gone "$made"

echo "PASS: harness"
