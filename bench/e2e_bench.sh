#!/usr/bin/env bash
# End to end, as root: burrow driven by two WireGuard servers, each next to its reference
# path, all in one run so that every figure shares its machine state with its reference.
# Prints "name value unit" lines; each throughput is the median of BENCH_ROUNDS (3) runs.
#
#   burrow_wggo      C: iperf3 -s 127.0.0.1 <- burrow          S: wireguard-go 192.168.4.1, iperf3 -c
#   ref_wggo         C: wireguard-go 192.168.4.28, iperf3 -s   S: wireguard-go 192.168.4.1, iperf3 -c
#   burrow_loadpeer  C: iperf3 -s 127.0.0.1 <- burrow          S: loadpeer 192.168.4.1, iperf3 -c
#   ref_loadpeer     C: loadpeer 192.168.4.28, iperf3 -s       S: loadpeer 192.168.4.1, iperf3 -c
#   each C and S a namespace pair joined by a veth, 10.99.0.2 <-> 10.99.0.1
#
# "up" is toward burrow's target (S to C), "down" from it. The load peer (bench/loadpeer)
# and the small-message and intact-transfer tool (bench/e2e_load) are built by the bench
# preset; wireguard-go runs with its default socket buffers. BENCH_INTACT_BYTES (4 GiB)
# is the size of the seeded stream sent each way through burrow and checked by sha256.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/lib.sh"
set +e
e2e_require_root_and_tun
burrow="${BURROW_BUILD:-$here/../build/release}/src/main/burrow"
loadpeer="${BURROW_BENCH_BUILD:-$here/../build/bench}/bench/loadpeer"
load="${BURROW_BENCH_BUILD:-$here/../build/bench}/bench/e2e_load"
for tool in "$loadpeer" "$load"; do
  [ -x "$tool" ] || { echo "no $tool: cmake --preset bench && cmake --build --preset bench" >&2; exit 1; }
done
seconds=${BENCH_SECONDS:-3}
rounds=${BENCH_ROUNDS:-3}
cores=$(nproc)
queues=${BENCH_LOADPEER_QUEUES:-$((cores >= 8 ? 4 : (cores + 1) / 2))}
started=$(date +%s)
hz=$(getconf CLK_TCK)

figure() { printf '%-44s %12s %s\n' "$1" "$2" "$3"; }
figure machine_cores "$cores" cores
figure loadavg_at_start "$(cut -d' ' -f1 /proc/loadavg)" load
figure loadpeer_queues "$queues" queues

# --- Topology ------------------------------------------------------------------------

# pair CLIENT_VAR SERVER_VAR LABEL: two namespaces joined by a veth, with room for the
# connection-rate test (many ports, TIME-WAIT reused).
pair() {
  local -n client=$1 server=$2
  e2e_netns_add client "${3}c"
  e2e_netns_add server "${3}s"
  e2e_veth "$client" "$server"
  local ns
  for ns in "$client" "$server"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.ip_local_port_range="1024 65000" \
      net.ipv4.tcp_tw_reuse=1
  done
}

# up NS IFNAME ADDRESS: the tunnel interface's address, MTU, state.
up() {
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$1" link set "$2" mtu 1420 up
}

# start_loadpeer NS KEYFILE PEER_PUBLIC ADDRESS [ENDPOINT]: PID into lp_pid.
start_loadpeer() {
  local ns=$1 key=$2 peer=$3 address=$4 endpoint=${5:-} i
  e2e_spawn "$ns" "$E2E_TMP/loadpeer-$ns.log" "$loadpeer" -tun lp0 -private-key-file "$key" \
    -peer-public-key "$peer" -listen-port 51820 -queues "$queues" ${endpoint:+-endpoint "$endpoint"}
  lp_pid=$E2E_LAST_PID
  for i in $(seq 50); do ip -n "$ns" link show lp0 >/dev/null 2>&1 && break; sleep 0.1; done
  up "$ns" lp0 "$address"
}

# start_burrow NS SERVER_PUBLIC CLIENT_PRIVATE TCP_TARGET UDP_TARGET: PID into burrow_pid,
# listening ports into tcp_port and udp_port.
start_burrow() {
  local log i
  e2e_unique log "$E2E_TMP/burrow"
  e2e_spawn "$1" "$log" "$burrow" -private-key "$3" -public-key "$2" -endpoint 10.99.0.1:51820 \
    -tcp-targets "$4" -udp-targets "$5"
  burrow_pid=$E2E_LAST_PID
  for i in $(seq 100); do
    [ "$(grep -cE '(TCP|UDP) proxy listening on ' "$log")" -eq 2 ] && break
    sleep 0.1
  done
  tcp_port=$(sed -nE 's/.*TCP proxy listening on .*:([0-9]+)$/\1/p' "$log")
  udp_port=$(sed -nE 's/.*UDP proxy listening on .*:([0-9]+)$/\1/p' "$log")
  [ -n "$tcp_port" ] || { echo "burrow did not start:" >&2; cat "$log" >&2; exit 1; }
}

# stop PID: stops a process started here and forgets it.
stop() {
  e2e_stop_pid "$1"
  local kept=() p
  for p in "${E2E_PIDS[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  E2E_PIDS=("${kept[@]}")
}

# burrow driven by wireguard-go.
pair WGC WGS wg
e2e_start_wireguard_go_server "$WGS" >/dev/null 2>&1
wg_server_pid=$E2E_WG_PID
wg_server_key=$E2E_SERVER_PUBLIC_KEY wg_client_key=$E2E_CLIENT_PRIVATE_KEY
e2e_spawn "$WGC" "$E2E_TMP/iperf-wgc.log" iperf3 -s -B 127.0.0.1 -p 5201
e2e_spawn "$WGC" "$E2E_TMP/echo-wgc.log" "$load" target 7001
start_burrow "$WGC" "$wg_server_key" "$wg_client_key" 127.0.0.1:5201 127.0.0.1:7001
burrow_wg_pid=$burrow_pid burrow_wg_port=$tcp_port

# The reference to it: a second wireguard-go, with the kernel's TCP/IP in burrow's place.
pair RWC RWS rw
e2e_start_wireguard_go_server "$RWS" >/dev/null 2>&1
ref_wg_server_pid=$E2E_WG_PID
ifname="wg${BASHPID}x99"
E2E_FILES+=("/var/run/wireguard/$ifname.sock")
e2e_spawn "$RWC" "$E2E_TMP/wg-ref.log" wireguard-go -f "$ifname"
ref_wg_client_pid=$E2E_LAST_PID
for _ in $(seq 50); do [ -S "/var/run/wireguard/$ifname.sock" ] && break; sleep 0.1; done
ip netns exec "$RWC" wg set "$ifname" private-key "$E2E_TMP/E2E_CLIENT.key" \
  peer "$E2E_SERVER_PUBLIC_KEY" endpoint 10.99.0.1:51820 allowed-ips 192.168.4.1/32 \
  persistent-keepalive 5
up "$RWC" "$ifname" 192.168.4.28
e2e_spawn "$RWC" "$E2E_TMP/iperf-rwc.log" iperf3 -s -B 192.168.4.28 -p 5201
e2e_spawn "$RWC" "$E2E_TMP/echo-rwc.log" "$load" target 7001

# burrow driven by the load peer.
pair LPC LPS lp
e2e_wg_keypair LPS
e2e_wg_keypair LPC
start_loadpeer "$LPS" "$E2E_TMP/LPS.key" "$LPC_PUBLIC_KEY" 192.168.4.1
lp_server_pid=$lp_pid
e2e_spawn "$LPC" "$E2E_TMP/iperf-lpc.log" iperf3 -s -B 127.0.0.1 -p 5201
e2e_spawn "$LPC" "$E2E_TMP/echo-lpc.log" "$load" target 7001
start_burrow "$LPC" "$LPS_PUBLIC_KEY" "$LPC_PRIVATE_KEY" 127.0.0.1:5201 127.0.0.1:7001
burrow_lp_pid=$burrow_pid burrow_lp_port=$tcp_port burrow_lp_udp_port=$udp_port

# Its reference: two load peers, the kernel's TCP/IP on both sides.
pair RLC RLS rl
e2e_wg_keypair RLS
e2e_wg_keypair RLC
start_loadpeer "$RLS" "$E2E_TMP/RLS.key" "$RLC_PUBLIC_KEY" 192.168.4.1
ref_lp_server_pid=$lp_pid
start_loadpeer "$RLC" "$E2E_TMP/RLC.key" "$RLS_PUBLIC_KEY" 192.168.4.28 10.99.0.1:51820
ref_lp_client_pid=$lp_pid
e2e_spawn "$RLC" "$E2E_TMP/iperf-rlc.log" iperf3 -s -B 192.168.4.28 -p 5201
e2e_spawn "$RLC" "$E2E_TMP/echo-rlc.log" "$load" target 7001

# Every path answers before anything is measured; the reference clients speak first, as
# the server learns their endpoints from them.
ip netns exec "$RWC" ping -c 1 -W 5 192.168.4.1 >/dev/null
ip netns exec "$RLC" ping -c 1 -W 5 192.168.4.1 >/dev/null
for ns in "$WGS" "$RWS" "$LPS" "$RLS"; do
  ip netns exec "$ns" ping -c 1 -W 5 192.168.4.28 >/dev/null ||
    echo "# no answer through the tunnel from $ns" >&2
done
phase() { figure "${1}_seconds" $(($(date +%s) - phase_started)) s; phase_started=$(date +%s); }
phase_started=$(date +%s)

# --- Throughput and CPU -------------------------------------------------------------

declare -A rates cpu_ticks cpu_bytes

# ticks PID...: user and system CPU of the processes so far, in clock ticks.
ticks() {
  local sum=0 p
  for p; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$sum"
}

# throughput KEY NS PORT STREAMS [-R] SIDE=PIDS...: one iperf3 run from NS to the tunnel
# address; its receiver rate goes to rates[KEY], and while count_cpu is 1 each side's CPU
# to cpu_ticks/cpu_bytes.
throughput() {
  local key=$1 ns=$2 port=$3 streams=$4 reverse=$5 side
  shift 5
  local -A before
  for side; do before[${side%%=*}]=$(ticks ${side#*=}); done
  local mbit bytes
  read -r mbit bytes < <(ip netns exec "$ns" timeout $((seconds + 20)) iperf3 -c 192.168.4.28 \
    -p "$port" -P "$streams" -t "$seconds" $reverse -J 2>/dev/null | python3 -c '
import json, sys
e = json.load(sys.stdin)["end"]["sum_received"]
print(round(e["bits_per_second"] / 1e6), e["bytes"])' 2>/dev/null || echo 0 0)
  rates[$key]+="${mbit:-0} "
  [ "$count_cpu" = 1 ] || return 0
  for side; do
    local name=${side%%=*}
    cpu_ticks[$name]=$((${cpu_ticks[$name]:-0} + $(ticks ${side#*=}) - before[$name]))
    cpu_bytes[$name]=$((${cpu_bytes[$name]:-0} + ${bytes:-0}))
  done
}

# Each path in its turn, so that a change of the machine's load touches all of them.
paths() {
  local streams=$1 dir=$2 reverse=
  [ "$dir" = down ] && reverse=-R
  throughput "burrow_loadpeer_${streams}stream_$dir" "$LPS" "$burrow_lp_port" "$streams" "$reverse" \
    burrow="$burrow_lp_pid" loadpeer_driving_burrow="$lp_server_pid"
  throughput "ref_loadpeer_${streams}stream_$dir" "$RLS" 5201 "$streams" "$reverse" \
    loadpeer_side="$ref_lp_client_pid" loadpeer_server="$ref_lp_server_pid"
  throughput "burrow_wggo_${streams}stream_$dir" "$WGS" "$burrow_wg_port" "$streams" "$reverse" \
    burrow_wggo="$burrow_wg_pid" wggo_driving_burrow="$wg_server_pid"
  [ "$streams" = 1 ] || return 0  # the slowest path; one stream is its reference
  throughput "ref_wggo_${streams}stream_$dir" "$RWS" 5201 "$streams" "$reverse" \
    wggo_side="$ref_wg_client_pid" wggo_server="$ref_wg_server_pid"
}
# One stream and four in turn, round after round. CPU per GiB takes every one-stream
# round and the first of four streams, the mix it has always been measured on: more
# four-stream rounds would weigh it toward the cheaper bytes.
for ((r = 0; r < rounds; r++)); do
  for streams in 1 4; do
    count_cpu=$((streams == 1 || r == 0))
    paths "$streams" up
    paths "$streams" down
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print NR ? v[int((NR + 1) / 2)] : 0}'; }
declare -A result
for key in "${!rates[@]}"; do result[$key]=$(median <<<"${rates[$key]}"); done
ratio() { python3 -c "print(f'{$1 / $2:.2f}' if $2 else 'n/a')"; }

for streams in 1 4; do
  for dir in up down; do
    for path in burrow_loadpeer ref_loadpeer burrow_wggo ref_wggo; do
      key=${path}_${streams}stream_$dir
      [ -n "${result[$key]:-}" ] || continue
      figure "$key" "${result[$key]}" Mbit/s
      echo "#   rounds: ${rates[$key]}"
    done
    figure "ratio_burrow_to_ref_loadpeer_${streams}stream_$dir" \
      "$(ratio "${result[burrow_loadpeer_${streams}stream_$dir]}" "${result[ref_loadpeer_${streams}stream_$dir]}")" x
    [ "$streams" = 1 ] && figure "ratio_burrow_to_ref_wggo_${streams}stream_$dir" \
      "$(ratio "${result[burrow_wggo_${streams}stream_$dir]}" "${result[ref_wggo_${streams}stream_$dir]}")" x
    # The load peer is fast enough when two of them move at least twice what burrow does.
    figure "loadpeer_headroom_${streams}stream_$dir" \
      "$(ratio "${result[ref_loadpeer_${streams}stream_$dir]}" "${result[burrow_loadpeer_${streams}stream_$dir]}")" x
  done
done
for dir in up down; do
  figure "ratio_burrow_4stream_to_1stream_$dir" \
    "$(ratio "${result[burrow_loadpeer_4stream_$dir]}" "${result[burrow_loadpeer_1stream_$dir]}")" x
done

per_gib() { python3 -c "print(f'{$1 / $hz / ($2 / 2**30):.2f}' if $2 else 'n/a')"; }
for side in burrow burrow_wggo wggo_side wggo_server wggo_driving_burrow loadpeer_side \
  loadpeer_server loadpeer_driving_burrow; do
  name=${side}_cpu_per_gib
  figure "$name" "$(per_gib "${cpu_ticks[$side]}" "${cpu_bytes[$side]}")" CPU-s/GiB
done
figure ratio_burrow_to_wggo_side_cpu_per_gib \
  "$(python3 -c "t=${cpu_ticks[burrow]}/${cpu_bytes[burrow]}; r=${cpu_ticks[wggo_side]}/${cpu_bytes[wggo_side]}; print(f'{t / r:.2f}')" 2>/dev/null || echo n/a)" x

# UDP receive-buffer drops in the wireguard-go namespaces (default buffers).
rcvbuf_errors() {
  ip netns exec "$1" awk '/^Udp:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; n = 1 } else print $c }' /proc/net/snmp
}
figure wggo_driving_burrow_rcvbuf_errors "$(rcvbuf_errors "$WGS")" datagrams
figure wggo_server_rcvbuf_errors "$(rcvbuf_errors "$RWS")" datagrams
figure wggo_side_rcvbuf_errors "$(rcvbuf_errors "$RWC")" datagrams
figure burrow_ns_rcvbuf_errors "$(rcvbuf_errors "$WGC")" datagrams

phase throughput

# --- Small messages ------------------------------------------------------------------

# Both burrows again, now before the echo target.
stop "$burrow_lp_pid"
stop "$burrow_wg_pid"
start_burrow "$WGC" "$wg_server_key" "$wg_client_key" 127.0.0.1:7001 127.0.0.1:7001
burrow_wg_pid=$burrow_pid burrow_wg_port=$tcp_port
start_burrow "$LPC" "$LPS_PUBLIC_KEY" "$LPC_PRIVATE_KEY" 127.0.0.1:7001 127.0.0.1:7001
burrow_lp_pid=$burrow_pid burrow_lp_port=$tcp_port burrow_lp_udp_port=$udp_port

# on NS COMMAND...: the load client from NS; its output line.
on() { ip netns exec "$1" timeout 60 "$load" "${@:2}" 2>/dev/null || echo "failed"; }
rtt() {
  local median p99
  read -r _ median _ p99 < <(on "$2" echo-rtt 192.168.4.28 "$3" 2000)
  figure "${1}_echo_rtt_median" "${median:-n/a}" us
  figure "${1}_echo_rtt_p99" "${p99:-n/a}" us
}
rtt burrow_loadpeer "$LPS" "$burrow_lp_port"
rtt ref_loadpeer "$RLS" 7001
rtt burrow_wggo "$WGS" "$burrow_wg_port"
rtt ref_wggo "$RWS" 7001

# The rate clients: threads, each with this many exchanges in flight.
workers=$((cores >= 8 ? 4 : (cores + 1) / 2))
concurrency=${BENCH_LOAD_CONCURRENCY:-32}
rate() {
  local per_second failures
  read -r _ per_second _ failures < <(on "$2" "$3" 192.168.4.28 "$4" 4 "$workers" -concurrency "$concurrency")
  figure "$1" "${per_second:-n/a}" "$5"
  figure "${1}_failures" "${failures:-n/a}" "$6"
}
rate burrow_loadpeer_tcp_connections "$LPS" connect-rate "$burrow_lp_port" connections/s connections
rate ref_loadpeer_tcp_connections "$RLS" connect-rate 7001 connections/s connections
rate burrow_loadpeer_udp_round_trips "$LPS" udp-rate "$burrow_lp_udp_port" round-trips/s round-trips
rate ref_loadpeer_udp_round_trips "$RLS" udp-rate 7001 round-trips/s round-trips

phase small_messages

# --- Nothing lost --------------------------------------------------------------------

# A seeded pseudo-random stream each way through burrow at full speed, driven by the load
# peer: what arrives must hash as what was sent. "up" is from the load peer's side to a
# receiver behind burrow, "down" from a sender there.
intact_bytes=${BENCH_INTACT_BYTES:-$((4 << 30))}
intact_name=burrow_loadpeer_$((intact_bytes >> 30))gib
[ $((intact_bytes & ((1 << 30) - 1))) = 0 ] || intact_name=burrow_loadpeer_${intact_bytes}b
stop "$burrow_lp_pid"
start_burrow "$LPC" "$LPS_PUBLIC_KEY" "$LPC_PRIVATE_KEY" 127.0.0.1:7201 127.0.0.1:7001
burrow_lp_pid=$burrow_pid burrow_lp_port=$tcp_port

# intact DIR: one transfer; its sender's and receiver's lines in $E2E_TMP/intact-DIR.*.
# Each side is cut off after 100 s (4 GiB below about 350 Mbit/s), which keeps the whole
# run under five minutes; a transfer cut off reports its bytes and is not intact.
intact() {
  local out=$E2E_TMP/intact-$1 seed=$((RANDOM * 32768 + RANDOM)) limit=100 i
  local target=(receive-on 7201) peer=(send-to 192.168.4.28 "$burrow_lp_port" "$intact_bytes" "$seed")
  if [ "$1" = down ]; then
    target=(send-on 7201 "$intact_bytes" "$seed") peer=(receive-from 192.168.4.28 "$burrow_lp_port")
  fi
  e2e_spawn "$LPC" "$out.target" timeout "$limit" "$load" "${target[@]}"
  local target_pid=$E2E_LAST_PID
  for i in $(seq 50); do
    [ -n "$(ip netns exec "$LPC" ss -Hltn 'sport = :7201')" ] && break
    sleep 0.1
  done
  ip netns exec "$LPS" timeout "$limit" "$load" "${peer[@]}" >"$out.peer" 2>&1
  wait "$target_pid" 2>/dev/null
  stop "$target_pid"
  local sent=$out.peer got=$out.target
  [ "$1" = down ] && sent=$out.target got=$out.peer
  local sent_bytes sent_sha got_bytes got_sha mbit
  read -r _ sent_bytes _ sent_sha _ < <(grep '^bytes ' "$sent")
  read -r _ got_bytes _ got_sha _ mbit < <(grep '^bytes ' "$got")
  local ok=0
  [ "${sent_bytes:-}" = "$intact_bytes" ] && [ "${got_bytes:-}" = "$intact_bytes" ] &&
    [ -n "${got_sha:-}" ] && [ "$got_sha" = "$sent_sha" ] && ok=1
  figure "${intact_name}_${1}_intact" "$ok" bool
  figure "${intact_name}_$1" "${mbit:-n/a}" Mbit/s
  if [ "$ok" != 1 ]; then
    echo "#   sent: $(tr '\n' ' ' <"$sent")"
    echo "#   received: $(tr '\n' ' ' <"$got")"
  fi
}
intact up
intact down

phase nothing_lost

# --- Resident size -------------------------------------------------------------------

# A fresh burrow before the resource tests' target, driven by the load peer: its size
# after a first use of each path and a quiet moment, with ten thousand relayed
# connections open, and once they have all closed.
stop "$burrow_lp_pid"
stop "$burrow_wg_pid"
e2e_spawn "$LPC" "$E2E_TMP/target.log" python3 "$here/../tests/e2e/resource_peer.py" target \
  "$E2E_TMP/events" 7101 7102
for _ in $(seq 50); do grep -qx ready "$E2E_TMP/events" 2>/dev/null && break; sleep 0.1; done
start_burrow "$LPC" "$LPS_PUBLIC_KEY" "$LPC_PRIVATE_KEY" 127.0.0.1:7101 127.0.0.1:7102
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$burrow_pid/status"; }
peer() { ip netns exec "$LPS" timeout 120 python3 "$here/../tests/e2e/resource_peer.py" "$@"; }
peer echo 192.168.4.28 "$tcp_port" $((1 << 20)) >/dev/null
peer udp-echo 192.168.4.28 "$udp_port" 5 >/dev/null
sleep 2
figure burrow_rss_idle "$(rss)" KiB
many=10000
[ "$(ulimit -Hn)" -ge $((many + 2000)) ] || many=$(($(ulimit -Hn) - 2000))
flag=$E2E_TMP/close-now
e2e_spawn "$LPS" "$E2E_TMP/hold.out" timeout 150 python3 "$here/../tests/e2e/resource_peer.py" \
  hold 192.168.4.28 "$tcp_port" "$many" "$flag"
hold_pid=$E2E_LAST_PID
for _ in $(seq 1200); do grep -qE '^(held|FAIL)' "$E2E_TMP/hold.out" && break; sleep 0.1; done
figure burrow_held_connections "$(sed -nE 's/^held ([0-9]+)$/\1/p' "$E2E_TMP/hold.out")" connections
figure burrow_rss_held "$(rss)" KiB
touch "$flag"
for _ in $(seq 600); do grep -qE '^(closed|FAIL)' "$E2E_TMP/hold.out" && break; sleep 0.1; done
grep -q '^FAIL' "$E2E_TMP/hold.out" && echo "# hold: $(grep FAIL "$E2E_TMP/hold.out")"
stop "$hold_pid"
sleep 3
figure burrow_rss_after_close "$(rss)" KiB

phase resident_size
figure loadavg_at_end "$(cut -d' ' -f1 /proc/loadavg)" load
figure bench_seconds $(($(date +%s) - started)) s
