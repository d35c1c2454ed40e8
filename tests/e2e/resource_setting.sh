# The setting of the resource tests, sourced by them after lib.sh: a wireguard-go server,
# resource_peer.py's target and burrow relaying to it, and the helpers with which the
# tests read burrow's figures from /proc and run resource_peer.py's checks.
#
#   client namespace                                   server namespace
#   resource_peer.py target on 127.0.0.1               wireguard-go 192.168.4.1/24
#        ^                                             resource_peer.py clients
#        '-- burrow 192.168.4.28 ~~~~~~ WireGuard ~~~~~~~~> 192.168.4.28:PORT
#
# Sets: burrow (the binary), burrow_pid, log (burrow's output), events (the target's),
# T (burrow's tunnel address), tcp_port and udp_port (where burrow listens). Figures are
# printed as "figure NAME VALUE UNIT" lines on standard error.
build=${BURROW_BUILD:-$here/../../build/release}
burrow=$build/src/main/burrow

e2e_require_burrow_and_python "$burrow"
if [ "${BURROW_SANITIZED:-0}" = 1 ]; then
  echo "SKIP: resident sizes mean nothing under a sanitizer's allocator" >&2
  exit 77
fi

fail() { e2e_fail "$*" "${log:-}"; }

# Thousands of relayed connections need that many descriptors under the hard limit, which
# root may be allowed to lift; burrow lifts its own soft limit up to it.
[ "$(ulimit -Hn)" -ge 65536 ] || ulimit -Hn 65536 2>/dev/null || true

# wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails after
# SECONDS.
wait_until() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
has_line() { grep -qE "$2" "$1" 2>/dev/null; }

e2e_topology
e2e_start_wireguard_go_server "$E2E_SERVER_NS" >/dev/null 2>&1
TARGET_TCP=7101 TARGET_UDP=7102
events=$E2E_TMP/events
e2e_spawn "$E2E_CLIENT_NS" "$E2E_TMP/target.log" python3 "$here/resource_peer.py" target \
  "$events" $TARGET_TCP $TARGET_UDP
log=$E2E_TMP/burrow.log
e2e_spawn "$E2E_CLIENT_NS" "$log" "$burrow" \
  -private-key "$E2E_CLIENT_PRIVATE_KEY" -public-key "$E2E_SERVER_PUBLIC_KEY" \
  -endpoint "$E2E_ENDPOINT" -tcp-targets 127.0.0.1:$TARGET_TCP -udp-targets 127.0.0.1:$TARGET_UDP
burrow_pid=$E2E_LAST_PID

burrow_listening() { [ "$(grep -cE '(TCP|UDP) proxy listening on ' "$log")" -eq 2 ]; }
wait_until 20 has_line "$events" "^ready$" || fail "the target did not start"
wait_until 20 burrow_listening || fail "burrow did not start listening"
T=192.168.4.28
tcp_port=$(sed -nE 's/.*TCP proxy listening on .*:([0-9]+)$/\1/p' "$log")
udp_port=$(sed -nE 's/.*UDP proxy listening on .*:([0-9]+)$/\1/p' "$log")

fds() { find "/proc/$burrow_pid/fd" -mindepth 1 | wc -l; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$burrow_pid/status"; }
now() { python3 -c 'import time; print(time.monotonic())'; }
elapsed() { python3 -c "import sys; print(round(float(sys.argv[2]) - float(sys.argv[1]), 3))" "$@"; }
figure() { echo "figure $*" >&2; }
# peer CHECK ARGS...: runs a client of resource_peer.py on the server's side, its output
# in $out (the file $E2E_TMP/CHECK.out); its figure lines are passed on.
peer() {
  out=$E2E_TMP/$1.out
  ip netns exec "$E2E_SERVER_NS" python3 "$here/resource_peer.py" "$@" >"$out" ||
    fail "$1: $(cat "$out")"
  grep '^figure ' "$out" >&2 || true
}
# peer_in_background OUT CHECK ARGS...: the same, running on while the script goes on.
peer_in_background() {
  local out=$1
  shift
  e2e_spawn "$E2E_SERVER_NS" "$out" python3 "$here/resource_peer.py" "$@"
}
