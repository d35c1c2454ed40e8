#!/usr/bin/env bash
# End-to-end throughput, as root: iperf3 from the server's side of a WireGuard tunnel to a
# local iperf3 server, once through burrow and once through the reference path, a second
# wireguard-go with the kernel's TCP/IP in burrow's place. Same namespaces, same server,
# same run; prints both and the ratio.
#
#   client namespace                                   server namespace
#   iperf3 -s 127.0.0.1:5201 <- burrow (user space)    wireguard-go 192.168.4.1/24
#   or: wireguard-go 192.168.4.28/24 + kernel TCP/IP    iperf3 -c 192.168.4.28
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
set +e
e2e_require_root_and_tun
burrow="${BURROW_BUILD:-$here/../build/release}/src/main/burrow"
seconds=${BENCH_SECONDS:-5}

e2e_topology
e2e_start_wireguard_go_server "$E2E_SERVER_NS" >/dev/null 2>&1

# rate NS ADDRESS PORT [-R]: receiver Mbit/s of one iperf3 run.
rate() {
  ip netns exec "$E2E_SERVER_NS" timeout $((seconds + 15)) iperf3 -c "$1" -p "$2" -t "$seconds" ${3:-} -J 2>/dev/null |
    python3 -c 'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))' 2>/dev/null ||
    echo 0
}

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
burrow_up=$(rate 192.168.4.28 "$port")
burrow_down=$(rate 192.168.4.28 "$port" -R)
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
ref_up=$(rate 192.168.4.28 5202)
ref_down=$(rate 192.168.4.28 5202 -R)

ratio() { python3 -c "print(f'{$1 / $2:.2f}' if $2 else 'n/a')"; }
printf '%-28s %12s %12s %7s\n' "iperf3 over WireGuard" "burrow" "reference" "ratio"
printf '%-28s %9s Mb/s %7s Mb/s %7s\n' "server -> local service" "$burrow_up" "$ref_up" "$(ratio "$burrow_up" "$ref_up")"
printf '%-28s %9s Mb/s %7s Mb/s %7s\n' "local service -> server" "$burrow_down" "$ref_down" "$(ratio "$burrow_down" "$ref_down")"
