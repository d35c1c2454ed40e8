#!/usr/bin/env bash
# What burrow takes for a connection or a datagram it gives back, whatever its peers do;
# and a transfer survives the server's restart and the server's move to a new address.
#
#   client namespace                                   server namespace
#   resource_peer.py target on 127.0.0.1               wireguard-go 192.168.4.1/24
#        ^                                             resource_peer.py clients
#        '-- burrow 192.168.4.28 ~~~~~~ WireGuard ~~~~~~~~> 192.168.4.28:PORT
#
# Descriptor and memory figures come from /proc of the burrow process. The checks are on
# what must hold: every descriptor back, memory back near its idle size, a waiting
# datagram cheap, both peers told of a reset, every byte of a transfer intact. Every wait
# is bounded.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/resource_setting.sh"

# Ten thousand relayed connections, or fewer where the hard limit on descriptors stays
# lower.
many=10000
[ "$(ulimit -Hn)" -ge $((many + 2000)) ] || many=$(($(ulimit -Hn) - 2000))

gone_events() { grep -c '^gone ' "$events" || true; }
fds_back() { [ "$(fds)" -le "$fds_idle" ]; }
# Within 20 % of the resident size before the burst ($rss_before), or 4 MiB, whichever is
# more.
memory_back() {
  local slack=$((rss_before / 5))
  [ "$slack" -ge 4096 ] || slack=4096
  [ $(($(rss_kib) - rss_before)) -le "$slack" ]
}

# A first use of each path, so that what is made once (threads, pools) is in the idle
# figures; then a quiet moment, in which burrow gives back what that took.
peer echo $T "$tcp_port" $((1 << 20))
peer udp-echo $T "$udp_port" 5
sleep 2
fds_idle=$(fds) rss_idle=$(rss_kib)
figure idle_fds "$fds_idle" fds
figure idle_rss "$rss_idle" KiB

# --- A client that resets: the target's connection goes at once, and its descriptor.
before=$(gone_events)
peer client-resets $T "$tcp_port" 200
reset_at=$(awk '/^reset_at/ {print $2}' "$out")
all_gone() { [ $(($(gone_events) - before)) -ge 200 ]; }
wait_until 10 all_gone ||
  fail "the target saw $(($(gone_events) - before)) of 200 reset connections go"
last_gone=$(grep '^gone ' "$events" | tail -n 200 | awk '{print $2}' | sort -g | tail -n 1)
figure client_reset_seen_by_target_after "$(elapsed "$reset_at" "$last_gone")" s
wait_until 10 fds_back || fail "burrow holds $(fds) descriptors, $fds_idle when idle"
echo "ok: 200 client resets passed on to the target, every descriptor back" >&2

# --- A client that resets while its handshake is barely done: the relay dials the target
# all the same, and lets go of that connection too.
before=$(gone_events)
peer early-resets $T "$tcp_port" 200
wait_until 10 all_gone || fail "the target saw $(($(gone_events) - before)) of 200 go"
wait_until 10 fds_back || fail "burrow holds $(fds) descriptors, $fds_idle when idle"
echo "ok: 200 resets right after the handshake, every descriptor back" >&2

# --- A target that resets: the client in the tunnel is told, though it only waits.
peer target-resets $T "$tcp_port" 50
grep -qx 'ended reset' "$out" || fail "the clients saw: $(cat "$out")"
wait_until 10 fds_back || fail "burrow holds $(fds) descriptors, $fds_idle when idle"
echo "ok: 50 target resets passed on to the clients, every descriptor back" >&2

# --- Ten thousand relayed connections held at once, then closed.
rss_before=$(rss_kib)
flag=$E2E_TMP/close-now
peer_in_background "$E2E_TMP/hold.out" hold $T "$tcp_port" $many "$flag"
wait_until 120 has_line "$E2E_TMP/hold.out" '^(held|FAIL)' || fail "$many connections not open"
has_line "$E2E_TMP/hold.out" "^held $many\$" || fail "hold: $(cat "$E2E_TMP/hold.out")"
fds_held=$(fds) rss_held=$(rss_kib)
figure held_connections "$many" connections
figure held_fds "$fds_held" fds
figure held_rss "$rss_held" KiB
figure rss_per_held_connection $(((rss_held - rss_before) * 1024 / many)) bytes
closing=$(now)
touch "$flag"
wait_until 60 has_line "$E2E_TMP/hold.out" '^(closed|FAIL)' || fail "the connections did not end"
has_line "$E2E_TMP/hold.out" '^closed$' || fail "hold: $(cat "$E2E_TMP/hold.out")"
wait_until 10 fds_back || fail "burrow holds $(fds) descriptors after $many closed"
figure fds_back_after "$(elapsed "$closing" "$(now)")" s
wait_until 20 memory_back || fail "burrow's resident size is $(rss_kib) KiB, $rss_before before"
figure rss_after_all_closed "$(rss_kib)" KiB
echo "ok: $many connections held and closed, descriptors and memory back" >&2

# --- A flood of datagrams to a target that never answers: each waiting worker is cheap,
# the echo target is served throughout, and all is given back once the workers give up.
rss_before=$(rss_kib)
flood_started=$(now)
# The loop takes one datagram at a time from the tunnel and resolves its target first, so
# on a busy machine some of a burst are dropped on the way in; the flood tops up what is
# missing, since every worker waits its 30 s.
for _ in 1 2 3; do
  missing=$((many - ($(fds) - fds_idle)))
  [ "$missing" -gt $((many / 20)) ] || break
  peer udp-flood $T "$udp_port" "$missing"
  sleep 1
done
workers_up() { [ $(($(fds) - fds_idle)) -ge $((many * 9 / 10)) ]; }
wait_until 20 workers_up || fail "only $(($(fds) - fds_idle)) of $many workers wait"
sleep 1
workers=$(($(fds) - fds_idle)) rss_flood=$(rss_kib)
figure waiting_workers "$workers" workers
figure rss_with_waiting_workers "$rss_flood" KiB
figure rss_per_waiting_worker $(((rss_flood - rss_before) * 1024 / workers)) bytes
# At most 40 MiB more for ten thousand of them.
[ $(((rss_flood - rss_before) * 10000 / workers)) -le $((40 * 1024)) ] ||
  fail "$workers waiting workers took $((rss_flood - rss_before)) KiB"
peer udp-echo $T "$udp_port" 20
wait_until 60 fds_back || fail "burrow holds $(fds) descriptors after the workers' wait"
figure flood_workers_gone_after "$(elapsed "$flood_started" "$(now)")" s
wait_until 20 memory_back || fail "burrow's resident size is $(rss_kib) KiB, $rss_before before"
figure rss_after_flood "$(rss_kib)" KiB
echo "ok: $workers waiting workers, echo served meanwhile, descriptors and memory back" >&2

# --- The server restarts in the middle of a download: every byte arrives, and data
# flows again soon after the new handshake.
size=$((128 << 20))
peer_in_background "$E2E_TMP/download.out" download $T "$tcp_port" $size
download_pid=$E2E_LAST_PID
wait_until 30 has_line "$E2E_TMP/download.out" '^(progress|FAIL)' || fail "the download is stuck"
e2e_restart_wireguard_go_server "$E2E_SERVER_NS" >/dev/null 2>&1
restarted=$(now)
# The moment the restarted server has a handshake, polled every 20 ms for 60 s at most.
handshake_at=$(ip netns exec "$E2E_SERVER_NS" python3 -c '
import subprocess, sys, time
for _ in range(3000):
    out = subprocess.run(["wg", "show", sys.argv[1], "latest-handshakes"],
                         capture_output=True, text=True).stdout.split()
    if len(out) >= 2 and out[1] != "0":
        print(time.monotonic())
        break
    time.sleep(0.02)
' "$E2E_WG_IFNAME")
[ -n "$handshake_at" ] || fail "no handshake with the restarted server"
wait "$download_pid" || fail "download: $(cat "$E2E_TMP/download.out")"
resumed_at=$(awk '/^resumed_at/ {print $2}' "$E2E_TMP/download.out")
figure restart_to_handshake "$(elapsed "$restarted" "$handshake_at")" s
figure handshake_to_data "$(elapsed "$handshake_at" "$resumed_at")" s
grep '^figure' "$E2E_TMP/download.out" >&2 || true
echo "ok: $size bytes intact across a server restart" >&2

# --- The server moves to a new address during an echo transfer: burrow follows the
# authenticated packets to it, and every byte comes back.
peer_in_background "$E2E_TMP/echo.out" echo $T "$tcp_port" $((64 << 20))
echo_pid=$E2E_LAST_PID
wait_until 30 has_line "$E2E_TMP/echo.out" '^(progress|FAIL)' || fail "the echo is stuck"
ip netns exec "$E2E_SERVER_NS" sysctl -qw net.ipv4.conf.e2e0.promote_secondaries=1
ip -n "$E2E_SERVER_NS" addr add 10.99.0.3/24 dev e2e0
ip -n "$E2E_SERVER_NS" addr del "$E2E_SERVER_IP/24" dev e2e0
wait "$echo_pid" || fail "echo: $(cat "$E2E_TMP/echo.out")"
echo "ok: 64 MiB echoed intact across the server's move to 10.99.0.3" >&2
