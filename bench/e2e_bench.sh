#!/usr/bin/env bash
# End to end, as root: burrow driven by two WireGuard servers, each next to its reference
# path, all in one run so that every figure shares its machine state with its reference.
# Prints "name value unit" lines; each throughput is the median of BENCH_ROUNDS (3) runs
# of BENCH_SECONDS (3) each.
#
#   burrow_wggo      C: iperf3 -s 127.0.0.1 <- burrow          S: wireguard-go 192.168.4.1, iperf3 -c
#   ref_wggo         C: wireguard-go 192.168.4.28, iperf3 -s   S: wireguard-go 192.168.4.1, iperf3 -c
#   burrow_loadpeer  C: iperf3 -s 127.0.0.1 <- burrow          S: loadpeer 192.168.4.1, iperf3 -c
#   ref_loadpeer     C: loadpeer 192.168.4.28, iperf3 -s       S: loadpeer 192.168.4.1, iperf3 -c
#   burrow_1cpu      as burrow_loadpeer, burrow alone under taskset -c of one CPU
#   burrow_cpusN     as burrow_loadpeer, burrow and its targets together under taskset -c
#                    of N CPUs (1, 2, 4), the load peer and its clients on the other CPUs
#   burrow_quotaN    the same with every CPU visible and a cgroup CPU quota of N CPUs (1, 2)
#                    on burrow and its targets, burrow still seeing its control group
#   each C and S a namespace pair joined by a veth, 10.99.0.2 <-> 10.99.0.1
#
# "up" is toward burrow's target (S to C), "down" from it. The load peer (bench/loadpeer)
# and the small-message and intact-transfer tool (bench/e2e_load) are built by the bench
# preset; wireguard-go runs with its default socket buffers. BENCH_INTACT_BYTES (4 GiB)
# is the size of the seeded stream sent each way through burrow and checked by sha256.
#
# To keep the whole run under ten minutes the newer rows are shorter: the fixed-rate rows
# (one stream at 100 Mbit/s, 400 Mbit/s and 1 Gbit/s, burrow as it starts against the
# one-CPU burrow) run BENCH_RATE_ROUNDS (3) rounds of BENCH_RATE_SECONDS (3; twice that at
# 100 Mbit/s) and report CPU per GiB over all of them; the small-machine rows run
# BENCH_ROUNDS rounds of BENCH_SMALL_SECONDS (2) and report medians. Echo round trips are
# medians of BENCH_ROUNDS rounds of 2000 exchanges. The small-machine rows need five CPUs
# (four confined, one for the load peer) and are left out on fewer.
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
rate_seconds=${BENCH_RATE_SECONDS:-3}
rate_rounds=${BENCH_RATE_ROUNDS:-3}
small_seconds=${BENCH_SMALL_SECONDS:-2}
cores=$(nproc)
queues=${BENCH_LOADPEER_QUEUES:-$((cores >= 8 ? 4 : (cores + 1) / 2))}
started=$(date +%s)
hz=$(getconf CLK_TCK)

figure() { printf '%-44s %12s %s\n' "$1" "$2" "$3"; }
figure machine_cores "$cores" cores
figure loadavg_at_start "$(cut -d' ' -f1 /proc/loadavg)" load
figure loadpeer_queues "$queues" queues

# The CPUs this shell may use, in order. The confined rows take the last ones (tests and
# builds pinned by others tend to sit on the first), the load peers that drive them the rest.
read -r -a affinity < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
last_cpus() { local IFS=,; echo "${affinity[*]: -$1}"; }
small_rows=$((${#affinity[@]} >= 5))
one_cpu=$(last_cpus 1)
driver_cpus=$(IFS=,; echo "${affinity[*]:0:${#affinity[@]}-4}")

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

# launch NS LOG PLACE COMMAND...: e2e_spawn in PLACE: "" (anywhere), "cpus:LIST" (under
# taskset -c LIST) or "group:DIR" (in the control group DIR). The group's process enters the
# namespace by nsenter, as `ip netns exec` would mount a /sys without the cgroup file system
# and burrow would not see its quota.
launch() {
  local ns=$1 log=$2 place=$3
  shift 3
  case $place in
    cpus:*) e2e_spawn "$ns" "$log" taskset -c "${place#cpus:}" "$@" ;;
    group:*)
      # shellcheck disable=SC2016  # expanded by the inner shell
      nsenter --net="/run/netns/$ns" sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' \
        "${place#group:}" "$@" >"$log" 2>&1 </dev/null &
      E2E_LAST_PID=$!
      E2E_PIDS+=("$E2E_LAST_PID")
      ;;
    *) e2e_spawn "$ns" "$log" "$@" ;;
  esac
}

# start_loadpeer NS KEYFILE PEER_PUBLIC ADDRESS [ENDPOINT [PLACE]]: PID into lp_pid. IPv6 is
# off on its TUN interface, so that the kernel's router solicitations stay out of the tunnel.
start_loadpeer() {
  local ns=$1 key=$2 peer=$3 address=$4 endpoint=${5:-} i
  launch "$ns" "$E2E_TMP/loadpeer-$ns.log" "${6:-}" "$loadpeer" -tun lp0 -private-key-file "$key" \
    -peer-public-key "$peer" -listen-port 51820 -queues "$queues" ${endpoint:+-endpoint "$endpoint"}
  lp_pid=$E2E_LAST_PID
  for i in $(seq 50); do ip -n "$ns" link show lp0 >/dev/null 2>&1 && break; sleep 0.1; done
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.lp0.disable_ipv6=1
  up "$ns" lp0 "$address"
}

# start_burrow NS SERVER_PUBLIC CLIENT_PRIVATE TCP_TARGET UDP_TARGET [PLACE]: PID into
# burrow_pid, listening ports into tcp_port and udp_port.
start_burrow() {
  local log i
  e2e_unique log "$E2E_TMP/burrow"
  launch "$1" "$log" "${6:-}" "$burrow" -private-key "$3" -public-key "$2" \
    -endpoint 10.99.0.1:51820 -tcp-targets "$4" -udp-targets "$5"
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

# threads_of PID: how many helper threads of each kind a burrow runs.
threads_of() {
  local kind counts=()
  for kind in wire open tcp udp sockets; do
    counts+=("$kind $(cat /proc/"$1"/task/*/comm 2>/dev/null | grep -c "^burrow-$kind")")
  done
  echo "${counts[*]}"
}

# machine NAME LABEL BURROW_PLACE TARGET_PLACE DRIVER_CPUS: burrow driven by a load peer of
# its own, as burrow_loadpeer, with burrow in BURROW_PLACE (see launch), its iperf3 and echo
# targets in TARGET_PLACE, and the load peer, with the clients that drive it, on DRIVER_CPUS
# ("" for anywhere). What the rows need of it goes into the m_* arrays under NAME.
declare -A m_client m_server m_place m_drive m_key m_private m_burrow m_port
machine() {
  local name=$1 cns sns s=${2^^}S c=${2^^}C
  pair cns sns "$2"
  e2e_wg_keypair "$s"
  e2e_wg_keypair "$c"
  local -n server_public=${s}_PUBLIC_KEY client_public=${c}_PUBLIC_KEY
  local -n client_private=${c}_PRIVATE_KEY
  start_loadpeer "$sns" "$E2E_TMP/$s.key" "$client_public" 192.168.4.1 "" "${5:+cpus:$5}"
  launch "$cns" "$E2E_TMP/iperf-$cns.log" "$4" iperf3 -s -B 127.0.0.1 -p 5201
  launch "$cns" "$E2E_TMP/echo-$cns.log" "$4" "$load" target 7001
  start_burrow "$cns" "$server_public" "$client_private" 127.0.0.1:5201 127.0.0.1:7001 "$3"
  m_client[$name]=$cns m_server[$name]=$sns m_drive[$name]=$5
  m_place[$name]=$3
  m_key[$name]=$server_public m_private[$name]=$client_private
  m_burrow[$name]=$burrow_pid m_port[$name]=$tcp_port
  echo "#   burrow_$name: ${3:-anywhere}, targets ${4:-anywhere}, load peer on ${5:-any CPU};" \
    "threads $(threads_of "$burrow_pid")"
}
echo "#   burrow_loadpeer: threads $(threads_of "$burrow_lp_pid")"
machine 1cpu one "cpus:$one_cpu" "" ""
small=()
letter=([1]=a [2]=b [4]=d)  # namespace labels are letters only
if [ "$small_rows" = 1 ]; then
  for n in 1 2 4; do
    machine "cpus$n" "c${letter[n]}" "cpus:$(last_cpus $n)" "cpus:$(last_cpus $n)" "$driver_cpus"
    small+=("cpus$n")
  done
  for n in 1 2; do
    if e2e_cgroup_with_cpu_quota "$((n * 100000)) 100000"; then
      machine "quota$n" "q${letter[n]}" "group:$E2E_CGROUP" "group:$E2E_CGROUP" "$driver_cpus"
      small+=("quota$n")
    else
      echo "# no control group with the cpu controller can be made here: no quota rows" >&2
    fi
  done
else
  echo "# ${#affinity[@]} CPUs: too few for the small-machine rows" >&2
fi

# Every path answers before anything is measured; the reference clients speak first, as
# the server learns their endpoints from them.
ip netns exec "$RWC" ping -c 1 -W 5 192.168.4.1 >/dev/null
ip netns exec "$RLC" ping -c 1 -W 5 192.168.4.1 >/dev/null
for ns in "$WGS" "$RWS" "$LPS" "$RLS"; do
  ip netns exec "$ns" ping -c 1 -W 5 192.168.4.28 >/dev/null ||
    echo "# no answer through the tunnel from $ns" >&2
done
phase() {
  figure "${1}_seconds" $(($(date +%s) - phase_started)) s
  figure "loadavg_after_$1" "$(cut -d' ' -f1 /proc/loadavg)" load
  phase_started=$(date +%s)
}
phase_started=$(date +%s)

# --- Throughput and CPU -------------------------------------------------------------

declare -A rates cpu_ticks cpu_bytes

# ticks PID...: user and system CPU of the processes so far, in clock ticks.
ticks() {
  local sum=0 p
  for p; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$sum"
}

# pin CPUS: the words that run a command on CPUS, none for "".
pin() { [ -z "$1" ] || echo taskset -c "$1"; }

# throughput KEY NS PORT STREAMS [-R] SIDE=PIDS...: one iperf3 run from NS to the tunnel
# address, seconds long, on the CPUs drive_on ("" for any), at iperf_rate (iperf3 -b; ""
# for flat out); its receiver rate goes to rates[KEY], and while count_cpu is 1 each side's
# CPU to cpu_ticks/cpu_bytes.
drive_on="" iperf_rate="" failed_runs=0
throughput() {
  local key=$1 ns=$2 port=$3 streams=$4 reverse=$5 side
  shift 5
  local -A before
  for side; do before[${side%%=*}]=$(ticks ${side#*=}); done
  local mbit bytes
  # shellcheck disable=SC2046  # pin gives no words or whole ones
  read -r mbit bytes < <(ip netns exec "$ns" $(pin "$drive_on") timeout $((seconds + 20)) iperf3 \
    -c 192.168.4.28 -p "$port" -P "$streams" -t "$seconds" $reverse ${iperf_rate:+-b "$iperf_rate"} \
    -J 2>/dev/null | python3 -c '
import json, sys
e = json.load(sys.stdin)["end"]["sum_received"]
print(round(e["bits_per_second"] / 1e6), e["bytes"])' 2>/dev/null || echo 0 0)
  rates[$key]+="${mbit:-0} "
  if [ "${mbit:-0}" = 0 ]; then
    failed_runs=$((failed_runs + 1))
    echo "# failed: $key, iperf3 from $ns to port $port"
  fi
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
# ratio A B: A / B, or n/a where either is not a number or B is zero.
ratio() {
  python3 -c "import sys
try: print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')
except (ValueError, ZeroDivisionError): print('n/a')" "$1" "$2"
}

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

# printed KEY: the median of KEY's rounds, and the rounds.
printed() {
  figure "$1" "${result[$1]:=$(median <<<"${rates[$1]:-}")}" Mbit/s
  echo "#   rounds: ${rates[$1]:-}"
}
# cpu_figure KEY: KEY's CPU per GiB.
cpu_figure() {
  figure "${1}_cpu_per_gib" "$(per_gib "${cpu_ticks[$1]:-0}" "${cpu_bytes[$1]:-0}")" CPU-s/GiB
}
# cpu_ratio A B: A's CPU per byte over B's.
cpu_ratio() {
  python3 -c "a, b = ${cpu_bytes[$1]:-0}, ${cpu_bytes[$2]:-0}
print(f'{${cpu_ticks[$1]:-0} * b / (${cpu_ticks[$2]:-0} * a):.2f}' if a and b and ${cpu_ticks[$2]:-0} else 'n/a')"
}

# --- Fixed rates ---------------------------------------------------------------------

# One stream each way at the rates most people move, burrow as it starts and the same
# binary confined to one CPU in turn; CPU per GiB over all rounds. Each entry is
# NAME:RATE:LENGTH, LENGTH in BENCH_RATE_SECONDS: the slowest rate runs longer, so that its
# CPU time is many clock ticks.
fixed_rates=(100m:100M:2 400m:400M:1 1g:1G:1)
fixed_rate_rounds() {
  local seconds count_cpu=1 iperf_rate r row dir reverse key
  for ((r = 0; r < rate_rounds; r++)); do
    for row in "${fixed_rates[@]}"; do
      IFS=: read -r _ iperf_rate seconds <<<"$row"
      seconds=$((seconds * rate_seconds))
      for dir in up down; do
        reverse=
        [ "$dir" = down ] && reverse=-R
        key=rate${row%%:*}_$dir
        throughput "burrow_$key" "$LPS" "$burrow_lp_port" 1 "$reverse" "burrow_$key=$burrow_lp_pid"
        throughput "burrow_1cpu_$key" "${m_server[1cpu]}" "${m_port[1cpu]}" 1 "$reverse" \
          "burrow_1cpu_$key=${m_burrow[1cpu]}"
      done
    done
  done
}
fixed_rate_rounds
for row in "${fixed_rates[@]}"; do
  for dir in up down; do
    key=rate${row%%:*}_$dir
    for name in "burrow_$key" "burrow_1cpu_$key"; do
      printed "$name"
      cpu_figure "$name"
    done
    figure "ratio_burrow_to_1cpu_${key}_cpu_per_gib" \
      "$(cpu_ratio "burrow_$key" "burrow_1cpu_$key")" x
  done
done

phase fixed_rates

# --- Small machines ------------------------------------------------------------------

# burrow and its targets on 1, 2 and 4 CPUs, then under a quota of 1 and 2 with all CPUs
# visible, each driven flat out from the other CPUs; CPU per GiB on the same mix of rounds
# as burrow_cpu_per_gib.
small_machine_rounds() {
  local seconds=$small_seconds r streams dir reverse name count_cpu drive_on
  for ((r = 0; r < rounds; r++)); do
    for streams in 1 4; do
      count_cpu=$((streams == 1 || r == 0))
      for dir in up down; do
        reverse=
        [ "$dir" = down ] && reverse=-R
        for name in "${small[@]}"; do
          drive_on=${m_drive[$name]}
          throughput "burrow_${name}_${streams}stream_$dir" "${m_server[$name]}" "${m_port[$name]}" \
            "$streams" "$reverse" "burrow_$name=${m_burrow[$name]}"
        done
      done
    done
  done
}
small_machine_rounds
for name in "${small[@]}"; do
  for streams in 1 4; do
    for dir in up down; do printed "burrow_${name}_${streams}stream_$dir"; done
  done
  cpu_figure "burrow_$name"
done
# The goals: a quota of N as good as N CPUs, four streams no worse than one on the same
# CPUs, and two CPUs worth well over one.
for name in "${small[@]}"; do
  for dir in up down; do
    figure "ratio_burrow_${name}_4stream_to_1stream_$dir" \
      "$(ratio "${result[burrow_${name}_4stream_$dir]}" "${result[burrow_${name}_1stream_$dir]}")" x
  done
done
for n in 1 2; do
  if [ -z "${m_burrow[quota$n]:-}" ] || [ -z "${m_burrow[cpus$n]:-}" ]; then continue; fi
  for streams in 1 4; do
    for dir in up down; do
      key=${streams}stream_$dir
      figure "ratio_burrow_quota${n}_to_cpus${n}_$key" \
        "$(ratio "${result[burrow_quota${n}_$key]}" "${result[burrow_cpus${n}_$key]}")" x
    done
  done
  figure "ratio_burrow_quota${n}_to_cpus${n}_cpu_per_gib" \
    "$(cpu_ratio "burrow_quota$n" "burrow_cpus$n")" x
done
if [ -n "${m_burrow[cpus2]:-}" ]; then
  for dir in up down; do
    figure "ratio_burrow_cpus2_to_cpus1_4stream_$dir" \
      "$(ratio "${result[burrow_cpus2_4stream_$dir]}" "${result[burrow_cpus1_4stream_$dir]}")" x
  done
fi

phase small_machines

# --- Small messages ------------------------------------------------------------------

# Both burrows again, now before the echo target.
stop "$burrow_lp_pid"
stop "$burrow_wg_pid"
start_burrow "$WGC" "$wg_server_key" "$wg_client_key" 127.0.0.1:7001 127.0.0.1:7001
burrow_wg_pid=$burrow_pid burrow_wg_port=$tcp_port
start_burrow "$LPC" "$LPS_PUBLIC_KEY" "$LPC_PRIVATE_KEY" 127.0.0.1:7001 127.0.0.1:7001
burrow_lp_pid=$burrow_pid burrow_lp_port=$tcp_port burrow_lp_udp_port=$udp_port
for name in "${!m_burrow[@]}"; do
  stop "${m_burrow[$name]}"
  start_burrow "${m_client[$name]}" "${m_key[$name]}" "${m_private[$name]}" 127.0.0.1:7001 \
    127.0.0.1:7001 "${m_place[$name]}"
  m_burrow[$name]=$burrow_pid m_port[$name]=$tcp_port
done

# on NS COMMAND...: the load client from NS, on the CPUs drive_on; its output line.
on() {
  # shellcheck disable=SC2046  # pin gives no words or whole ones
  ip netns exec "$1" $(pin "$drive_on") timeout 60 "$load" "${@:2}" 2>/dev/null || echo "failed"
}
# rtt NAME NS PORT: the echo round trip's median and 99th percentile, each the median of
# as many rounds of 2000 exchanges as the throughput has.
rtt() {
  local medians="" p99s="" median p99 r
  for ((r = 0; r < rounds; r++)); do
    read -r _ median _ p99 < <(on "$2" echo-rtt 192.168.4.28 "$3" 2000)
    medians+="${median:-} " p99s+="${p99:-} "
  done
  result[${1}_echo_rtt_median]=$(median <<<"$medians")
  result[${1}_echo_rtt_p99]=$(median <<<"$p99s")
  [ -n "${medians// /}" ] || result[${1}_echo_rtt_median]=n/a result[${1}_echo_rtt_p99]=n/a
  figure "${1}_echo_rtt_median" "${result[${1}_echo_rtt_median]}" us
  figure "${1}_echo_rtt_p99" "${result[${1}_echo_rtt_p99]}" us
}
rtt burrow_loadpeer "$LPS" "$burrow_lp_port"
rtt burrow_1cpu "${m_server[1cpu]}" "${m_port[1cpu]}"
rtt ref_loadpeer "$RLS" 7001
for q in median p99; do
  figure "ratio_burrow_to_1cpu_echo_rtt_$q" \
    "$(ratio "${result[burrow_loadpeer_echo_rtt_$q]}" "${result[burrow_1cpu_echo_rtt_$q]}")" x
  figure "ratio_burrow_to_ref_loadpeer_echo_rtt_$q" \
    "$(ratio "${result[burrow_loadpeer_echo_rtt_$q]}" "${result[ref_loadpeer_echo_rtt_$q]}")" x
done
for name in "${small[@]}"; do
  drive_on=${m_drive[$name]} rtt "burrow_$name" "${m_server[$name]}" "${m_port[$name]}"
done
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
figure bench_failed_runs "$failed_runs" runs
figure bench_seconds $(($(date +%s) - started)) s
