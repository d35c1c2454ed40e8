#!/usr/bin/env bash
# What one bulk stream costs the wireguard-go server, as root: iperf3 each way through
# burrow and through the reference path (a second wireguard-go with the kernel's TCP/IP in
# burrow's place), with the server at its default socket buffers. For each run it prints
# the receiver's rate, the packets the server's TUN carried each way, the receiver's ACK
# packets per data packet, and the datagrams the server's UDP socket dropped because its
# receive buffer was full (a sender's bursts overflow it).
#
#   client namespace                                   server namespace
#   iperf3 -s 127.0.0.1:5201 <- burrow (user space)    wireguard-go 192.168.4.1/24, TUN
#   or: wireguard-go 192.168.4.28/24 + kernel TCP/IP    iperf3 -c 192.168.4.28
#
# "up" is toward the client side (burrow, or the reference kernel, receives); "down" is
# iperf3 -R. Data and ACKs are counted on the server's TUN: in an upload the server's
# kernel sends the data into the TUN and the ACKs come out of it; in a download the other
# way round. Env: BURROW_BUILD (default build/release), BENCH_SECONDS (default 5).
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
set +e
e2e_require_root_and_tun
burrow="${BURROW_BUILD:-$here/../build/release}/src/main/burrow"
seconds=${BENCH_SECONDS:-5}

e2e_topology
e2e_start_wireguard_go_server "$E2E_SERVER_NS" >/dev/null 2>&1

# tun_packets: "rx tx" packets of the server's TUN so far.
tun_packets() {
  ip netns exec "$E2E_SERVER_NS" cat /proc/net/dev |
    awk -v dev="$E2E_WG_IFNAME:" '$1 == dev { print $3, $11 }'
}
# udp_drops: the server namespace's UDP receive-buffer drops so far.
udp_drops() {
  ip netns exec "$E2E_SERVER_NS" cat /proc/net/snmp |
    awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ { print $6 }'
}

# run NAME PORT [-R]: one iperf3 run and its counts, as one line of the table.
run() {
  local name=$1 port=$2 flag=${3:-} before after drops_before mbit
  before=($(tun_packets))
  drops_before=$(udp_drops)
  mbit=$(ip netns exec "$E2E_SERVER_NS" timeout $((seconds + 15)) \
    iperf3 -c 192.168.4.28 -p "$port" -t "$seconds" $flag -J 2>/dev/null |
    python3 -c 'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))' 2>/dev/null ||
    echo 0)
  after=($(tun_packets))
  local rx=$((after[0] - before[0])) tx=$((after[1] - before[1])) drops=$(($(udp_drops) - drops_before))
  local data=$tx acks=$rx
  [ -n "$flag" ] && data=$rx acks=$tx
  printf '%-20s %9s %10s %10s %9s %9s\n' "$name" "$mbit" "$data" "$acks" \
    "$(python3 -c "print(f'{$acks / $data:.3f}' if $data else '-')")" "$drops"
}

printf '%-20s %9s %10s %10s %9s %9s\n' "one stream" "Mbit/s" "data pkts" "ACK pkts" "ACK/data" "rcvbuf drops"

# Through burrow.
e2e_spawn "$E2E_CLIENT_NS" "$E2E_TMP/iperf-local.log" iperf3 -s -B 127.0.0.1 -p 5201
e2e_spawn "$E2E_CLIENT_NS" "$E2E_TMP/burrow.log" "$burrow" -private-key "$E2E_CLIENT_PRIVATE_KEY" \
  -public-key "$E2E_SERVER_PUBLIC_KEY" -endpoint "$E2E_ENDPOINT" -tcp-targets 127.0.0.1:5201
burrow_pid=$E2E_LAST_PID
for _ in $(seq 100); do
  port=$(grep -oE 'TCP proxy listening on [0-9.]+:[0-9]+' "$E2E_TMP/burrow.log" | cut -d: -f2)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "burrow did not start" >&2; cat "$E2E_TMP/burrow.log" >&2; exit 1; }
run "burrow up" "$port"
run "burrow down" "$port" -R
e2e_stop_pid "$burrow_pid"

# Through the reference: wireguard-go and the kernel in the client namespace.
ifname="wgr${BASHPID}"
E2E_FILES+=("/var/run/wireguard/$ifname.sock")
e2e_spawn "$E2E_CLIENT_NS" "$E2E_TMP/wg-ref.log" wireguard-go -f "$ifname"
for _ in $(seq 50); do [ -S "/var/run/wireguard/$ifname.sock" ] && break; sleep 0.1; done
ip netns exec "$E2E_CLIENT_NS" wg set "$ifname" private-key "$E2E_TMP/E2E_CLIENT.key" \
  peer "$E2E_SERVER_PUBLIC_KEY" endpoint "$E2E_ENDPOINT" allowed-ips 192.168.4.1/32 persistent-keepalive 5
ip -n "$E2E_CLIENT_NS" addr add 192.168.4.28/24 dev "$ifname"
ip -n "$E2E_CLIENT_NS" link set "$ifname" mtu 1420 up
e2e_spawn "$E2E_CLIENT_NS" "$E2E_TMP/iperf-ref.log" iperf3 -s -B 192.168.4.28 -p 5202
sleep 1
run "reference up" 5202
run "reference down" 5202 -R
