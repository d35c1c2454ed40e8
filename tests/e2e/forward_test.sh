#!/usr/bin/env bash
# Forwarding end to end, against the built burrow and a wireguard-go server:
#
#   client namespace                                 server namespace
#   targets.py on 127.0.0.1 <- burrow ~~WireGuard~~> wireguard-go 192.168.4.1/24
#                                                    tunnel_client.py -> 192.168.4.28:PORT
#
# One wireguard-go server and one set of local targets serve the whole script; burrow is
# started once per configuration and stopped by SIGTERM, which must end it with status 0.
# The checks on the wire are in tunnel_client.py, run in the server namespace; what the
# targets saw is in their events file; what burrow said is in its log, line by line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=${BURROW_BUILD:-$here/../../build/release}
burrow=$build/src/main/burrow

e2e_require_burrow_and_python "$burrow"

started=$SECONDS
fail() { e2e_fail "$*" "${burrow_err:-}" "${events:-}"; }

e2e_topology
e2e_start_wireguard_go_server "$E2E_SERVER_NS"
# The server sends the whole /24 into the tunnel, so that datagrams and connections to an
# address that burrow listens on but does not own do reach burrow's stack.
ip netns exec "$E2E_SERVER_NS" wg set "$E2E_WG_IFNAME" peer "$E2E_CLIENT_PUBLIC_KEY" \
  allowed-ips 192.168.4.0/24

# The targets, on the client namespace's loopback. Nothing listens on port 7009. WRAPPED is
# where a port of 99999 would land if it were wrapped to 16 bits.
ECHO=7001 DRAIN=7002 GREET=7003 NEVER=7004 UECHO=7005 UTAG_A=7006 UTAG_C=7007 REFUSED=7009
WRAPPED=$((99999 % 65536))
events=$E2E_TMP/targets.events
e2e_spawn "$E2E_CLIENT_NS" "$E2E_TMP/targets.log" python3 "$here/targets.py" "$events" \
  tcp-echo:$ECHO tcp-drain:$DRAIN tcp-greet:$GREET tcp-count:$NEVER \
  udp-echo:$UECHO udp-tag:$UTAG_A:A udp-tag:$UTAG_C:C tcp-count:$WRAPPED udp-tag:$WRAPPED:W
for _ in $(seq 100); do
  grep -qx ready "$events" 2>/dev/null && break
  sleep 0.1
done
grep -qx ready "$events" || fail "the targets did not start: $(cat "$E2E_TMP/targets.log")"

# burrow resolves target names with a resolver file of its own: the only name server is
# the namespace's loopback, where nothing answers, so no lookup leaves the namespace.
echo "nameserver 127.0.0.1" >"$E2E_TMP/resolv.conf"

ts='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
# The lines with which each rule starts: listening, or not.
start_lines='^(TCP|UDP) proxy listening on |^Failed to start (TCP|UDP) listener for '

# The messages of burrow's log, with the "YYYY/MM/DD HH:MM:SS " of each line checked and
# removed; a line of any other form is printed as "BAD LINE: ...".
messages() {
  sed -E "s#^$ts ##;t;s#^#BAD LINE: #" "$burrow_err"
}
# count_exact MESSAGE / count_prefix PREFIX: how many log lines say that.
count_exact() { messages | grep -cxF -- "$1" || true; }
count_prefix() { messages | awk -v p="$1" 'index($0, p) == 1' | wc -l; }
expect_exact() {
  local n
  n=$(count_exact "$2")
  [ "$n" -eq "$1" ] || fail "log has $n lines \"$2\", wanted $1"
}
expect_prefix() {
  local n
  n=$(count_prefix "$2")
  [ "$n" -eq "$1" ] || fail "log has $n lines starting \"$2\", wanted $1"
}
# Every log line must be one that this configuration expects: the probe's line, the
# listening and start failure lines, and the messages given as prefixes.
expect_only() {
  local extra
  extra=$(messages | grep -vE "^Ping latency: |$start_lines" |
    awk -v ps="$(printf '%s\n' "$@")" 'BEGIN { n = split(ps, p, "\n") }
      { for (i = 1; i <= n; i++) if (p[i] != "" && index($0, p[i]) == 1) next; print }' || true)
  [ -z "$extra" ] || fail "unexpected log lines: $extra"
}

# count_events PATTERN: how many target events match the extended regex, whole line.
count_events() { grep -cxE -- "$1" "$events" || true; }
# expect_events COUNT PATTERN WHAT: the targets saw COUNT such events, or WHAT is wrong.
expect_events() {
  local n
  n=$(count_events "$2")
  [ "$n" -eq "$1" ] || fail "$3 (events \"$2\": $n, wanted $1)"
}

client() {
  ip netns exec "$E2E_SERVER_NS" python3 "$here/tunnel_client.py" "$@" || fail "tunnel_client.py $*"
}

# reap PID: waits for a process spawned here and returns its status; the trap forgets it,
# so that it never signals a PID that may have been reused.
reap() {
  local status=0 kept=() p
  wait "$1" || status=$?
  for p in "${E2E_PIDS[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  E2E_PIDS=("${kept[@]}")
  return "$status"
}

# How many rules have said whether they listen.
rule_lines() { messages | grep -cE "$start_lines" || true; }

# start_burrow LISTEN TCP_TARGETS UDP_TARGETS: runs burrow and waits for one listening or
# start-failure line per rule. Sets tcp_port / udp_port from the listening lines (or empty).
# Where burrow_wrap is set, burrow is started through that command (taskset, say).
run=0
burrow_wrap=()
start_burrow() {
  run=$((run + 1))
  burrow_err=$E2E_TMP/burrow$run.err
  local rules=0
  [ -n "$2" ] && rules=$((rules + 1))
  [ -n "$3" ] && rules=$((rules + 1))
  : >"$burrow_err"
  # `ip netns exec` gives the command a mount namespace of its own, so the resolver file
  # is replaced for burrow alone (without one the resolver asks 127.0.0.1 anyway); `exec`
  # keeps burrow's PID the one spawned.
  # shellcheck disable=SC2016  # expanded by the inner shell
  e2e_spawn "$E2E_CLIENT_NS" "$E2E_TMP/burrow$run.out" sh -c \
    '{ [ ! -e /etc/resolv.conf ] || mount --bind "$0" /etc/resolv.conf; } && err=$1 && shift &&
      exec "$@" 2>>"$err"' \
    "$E2E_TMP/resolv.conf" "$burrow_err" "${burrow_wrap[@]}" "$burrow" \
    -private-key "$E2E_CLIENT_PRIVATE_KEY" -public-key "$E2E_SERVER_PUBLIC_KEY" \
    -endpoint "$E2E_ENDPOINT" -listen-ip "$1" -tcp-targets "$2" -udp-targets "$3"
  burrow_pid=$E2E_LAST_PID
  for _ in $(seq 200); do
    [ "$(rule_lines)" -ge "$rules" ] && break
    kill -0 "$burrow_pid" 2>/dev/null || fail "burrow ended at start"
    sleep 0.1
  done
  [ "$(rule_lines)" -eq "$rules" ] || fail "burrow did not start its $rules rules"
  expect_prefix 1 "Ping latency: "
  tcp_port=$(messages | sed -nE 's/^TCP proxy listening on .*:([0-9]+)$/\1/p')
  udp_port=$(messages | sed -nE 's/^UDP proxy listening on .*:([0-9]+)$/\1/p')
  for port in $tcp_port $udp_port; do
    if [ "$port" -lt 16000 ] || [ "$port" -gt 65535 ]; then
      fail "port $port outside 16000-65535"
    fi
  done
}

# Ends burrow by SIGTERM; it must exit with status 0.
stop_burrow() {
  kill -TERM "$burrow_pid"
  local status=0
  reap "$burrow_pid" || status=$?
  [ "$status" -eq 0 ] || fail "burrow exited with status $status after SIGTERM"
}

T=192.168.4.28  # burrow's tunnel address, the default listen address

# --- TCP through an echo target, a second target never dialled; UDP through an echo target.
start_burrow $T "127.0.0.1:$ECHO,127.0.0.1:$NEVER" "127.0.0.1:$UECHO"
expect_exact 1 "TCP proxy listening on $T:$tcp_port"
expect_exact 1 "UDP proxy listening on $T:$udp_port"
# burrow's open files before any traffic: the relays must give back every socket they take.
fds_at_start=$(find "/proc/$burrow_pid/fd" -mindepth 1 | wc -l)

# The bounded wait goes first, so that its 30 seconds pass while the other cases run: the
# target never answers, the sender gets nothing, and the worker gives up with one line.
e2e_spawn "$E2E_SERVER_NS" "$E2E_TMP/silent.out" python3 "$here/tunnel_client.py" \
  udp-silent $T "$udp_port" 35
silent_pid=$E2E_LAST_PID
for _ in $(seq 100); do
  grep -qx sent "$E2E_TMP/silent.out" && break
  sleep 0.1
done
silent_sent=$(date +%s)
grep -qx sent "$E2E_TMP/silent.out" || fail "the silent datagram was not sent"

client tcp-echo $T "$tcp_port" $((8 << 20))
client tcp-many $T "$tcp_port" 100 65536
client udp-echo $T "$udp_port" 100
client udp-echo $T "$udp_port" 8000
client udp-echo $T "$udp_port" 65507
client udp-echo $T "$udp_port" 0
client udp-twice $T "$udp_port"
client udp-pair $T "$udp_port" 50

expect_events 101 "tcp $ECHO accept" "the echo target did not see 101 connections"
expect_events 1 "tcp $ECHO end 8388608 [0-9a-f]{64}" "the echo target lacks 8 MiB and their end"
expect_events 101 "tcp $ECHO end .*" "the echo target did not see the end of every stream"
expect_events 0 "tcp $NEVER accept" "the second TCP target was dialled"
expect_events 1 "udp $UECHO 8000 -" "the echo target did not get one 8000-byte datagram"
expect_events 1 "udp $UECHO 65507 -" "the echo target did not get the largest datagram"
expect_events 1 "udp $UECHO 0 -" "the echo target did not get one empty datagram"
expect_events 1 "udp $UECHO 13 silent please" "the echo target did not get the unanswered datagram"
expect_events 2 "udp $UECHO 9 twice (one|two)" "the echo target lacks the two answered twice"

timeout_line="Failed to read response from target: i/o timeout"
for _ in $(seq 600); do
  [ "$(count_exact "$timeout_line")" -gt 0 ] && break
  sleep 0.1
done
waited=$(($(date +%s) - silent_sent))
expect_exact 1 "$timeout_line"
# The worker waits its full 30 seconds for the reply, not less (whole seconds, so 29).
[ "$waited" -ge 29 ] || fail "the reply wait ended after ${waited} s, before its 30 s"
reap "$silent_pid" || fail "the silent datagram's sender: $(cat "$E2E_TMP/silent.out")"
# The receive loop is unharmed by the worker's end, and every host socket is closed.
client udp-echo $T "$udp_port" 100
for _ in $(seq 50); do  # the last worker may still be closing its socket
  fds=$(find "/proc/$burrow_pid/fd" -mindepth 1 | wc -l)
  [ "$fds" -eq "$fds_at_start" ] && break
  sleep 0.1
done
[ "$fds" -eq "$fds_at_start" ] || fail "burrow has $fds open files, $fds_at_start before traffic"
expect_only "$timeout_line"
stop_burrow
echo "ok: TCP echo of 8 MiB, 100 connections at once, second target unused; UDP echo," \
  "8000 and 65507 bytes, empty, twice, two senders; reply wait ended after ${waited} s;" \
  "$fds open files before and after" >&2

# --- First TCP targets that cannot be reached. Fields: -tcp-targets | the one log line.
# Each connection is accepted in the tunnel and closed without data; a port above 65535 is
# refused, not wrapped to 16 bits; the echo target behind an empty first entry is unused.
unreachable_cases=(
  "127.0.0.1:$REFUSED|Failed to connect to target 127.0.0.1:$REFUSED: dial tcp 127.0.0.1:$REFUSED: Connection refused"
  "127.0.0.1:99999|Failed to connect to target 127.0.0.1:99999: address 127.0.0.1:99999: invalid port"
  ",127.0.0.1:$ECHO|Failed to connect to target : address : no port"
)
for row in "${unreachable_cases[@]}"; do
  IFS='|' read -r targets line <<<"$row"
  tcp_before=$(count_events "tcp [0-9]+ accept")
  start_burrow $T "$targets" ""
  client tcp-refused $T "$tcp_port"
  expect_exact 1 "$line"
  expect_only "$line"
  expect_events "$tcp_before" "tcp [0-9]+ accept" "$targets: a target was dialled"
  stop_burrow
  echo "ok: TCP target $targets unreachable" >&2
done

# --- UDP rotation over A, a name that does not resolve, C: datagrams go A, dropped, C, A.
start_burrow $T "" "127.0.0.1:$UTAG_A,nonexistent.invalid:9,127.0.0.1:$UTAG_C"
client udp-rotation $T "$udp_port"
expect_prefix 1 \
  "Failed to resolve target address nonexistent.invalid:9: lookup nonexistent.invalid:9: "
expect_events 2 "udp $UTAG_A 5 rot-[14]" "A did not get datagrams 1 and 4"
expect_events 1 "udp $UTAG_C 5 rot-3" "C did not get datagram 3"
expect_events 0 "udp [0-9]+ 5 rot-2" "datagram 2 reached a target"
expect_events 3 "udp [0-9]+ 5 rot-[0-9]" "the rotation sent too much"
expect_only "Failed to resolve target address nonexistent.invalid:9: "
stop_burrow
echo "ok: UDP rotation A, dropped, C, A" >&2

# --- A UDP port above 65535 is refused, not wrapped; a UDP target where nothing listens.
start_burrow $T "" "127.0.0.1:99999,127.0.0.1:$REFUSED"
client udp-unreachable $T "$udp_port"
expect_exact 1 \
  "Failed to resolve target address 127.0.0.1:99999: address 127.0.0.1:99999: invalid port"
client udp-unreachable $T "$udp_port"
for _ in $(seq 100); do
  [ "$(count_prefix "Failed to read response from target: ")" -gt 0 ] && break
  sleep 0.1
done
expect_exact 1 "Failed to read response from target: Connection refused"
expect_events 0 "(tcp|udp) $WRAPPED .*" "a port of 99999 reached port $WRAPPED"
expect_only "Failed to resolve target address 127.0.0.1:99999: " \
  "Failed to read response from target: "
stop_burrow
echo "ok: UDP port 99999 refused; UDP target refusing" >&2

# --- The end of the stream passed on, each way. The client half-closes and the target,
# which answers only at the end of the request, gets it; the target sends and closes first
# and the client, whose own side is still open, sees the end.
start_burrow $T "127.0.0.1:$DRAIN" ""
client tcp-drain $T "$tcp_port" $((1 << 20))
expect_events 1 "tcp $DRAIN end 1048576 [0-9a-f]{64}" "the draining target saw no end"
expect_only
stop_burrow
start_burrow $T "127.0.0.1:$GREET" ""
client tcp-greet $T "$tcp_port"
expect_only
stop_burrow
echo "ok: half-close passed on both ways" >&2

# --- Listen addresses. Fields: -listen-ip | TCP line | UDP line | what reaches the targets.
# {port} in a line stands for the port that the stack chose. "both": TCP and UDP at the
# tunnel address; "none": nothing, though connections and datagrams to that address do
# enter burrow's stack; "tcp": TCP at the tunnel address (it listens on every address);
# "-": no listener at all, and burrow runs on until SIGTERM.
listen_cases=(
  "192.168.4.28|TCP proxy listening on 192.168.4.28:{port}|UDP proxy listening on 192.168.4.28:{port}|both"
  "192.168.4.77|TCP proxy listening on 192.168.4.77:{port}|UDP proxy listening on 192.168.4.77:{port}|none"
  "fd00::99|Failed to start TCP listener for fd00::99: listen tcp [fd00::99]:0: bad local address|Failed to start UDP listener for fd00::99: listen udp [fd00::99]:0: bad local address|-"
  'bogus|TCP proxy listening on :{port}|Failed to start UDP listener for bogus: invalid IP address "bogus"|tcp'
)
for row in "${listen_cases[@]}"; do
  IFS='|' read -r listen tcp_line udp_line reaches <<<"$row"
  start_burrow "$listen" "127.0.0.1:$ECHO" "127.0.0.1:$UECHO"
  expect_exact 1 "${tcp_line//\{port\}/$tcp_port}"
  expect_exact 1 "${udp_line//\{port\}/$udp_port}"
  tcp_before=$(count_events "tcp $ECHO accept")
  udp_before=$(count_events "udp $UECHO .*")
  case $reaches in
    both)
      client tcp-echo $T "$tcp_port" 10000
      client udp-echo $T "$udp_port" 100
      ;;
    none)
      client tcp-unreachable "$listen" "$tcp_port"
      client udp-unreachable "$listen" "$udp_port"
      ;;
    tcp) client tcp-echo $T "$tcp_port" 10000 ;;
    -) kill -0 "$burrow_pid" || fail "burrow ended without listeners" ;;
  esac
  want_tcp=0 want_udp=0
  case $reaches in both) want_tcp=1 want_udp=1 ;; tcp) want_tcp=1 ;; esac
  expect_events $((tcp_before + want_tcp)) "tcp $ECHO accept" "listen $listen: TCP connections"
  expect_events $((udp_before + want_udp)) "udp $UECHO .*" "listen $listen: UDP datagrams"
  expect_only
  stop_burrow
  echo "ok: listen address $listen" >&2
done

# --- The helper threads follow the CPUs burrow may use. On one CPU there are none: TCP,
# the crypto and the UDP datagrams all run on the network thread, which still carries a
# bulk transfer, many connections at once and datagrams; only the thread that opens host
# sockets stays. On four, the counts of the thread plan for four: two TCP loops, two wire
# workers, one open worker, one UDP worker. (A CPU quota is tested in cpu_quota_test.sh: the
# cgroup file system is not mounted inside `ip netns exec`.)
# threads_named PATTERN: how many of burrow's threads have a name that matches.
threads_named() { cat /proc/"$burrow_pid"/task/*/comm | grep -cE -- "$1" || true; }
# The names of burrow's helper threads, on one line.
helper_threads() {
  cat /proc/"$burrow_pid"/task/*/comm | grep -E '^burrow-(tcp|wire|open|udp)-' | tr '\n' ' ' || true
}
# The shell's own CPUs, the first N of them, as a taskset list.
first_cpus() {
  python3 -c 'import os, sys
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:int(sys.argv[1])]))' "$1"
}
cpu=$(first_cpus 1)
burrow_wrap=(taskset -c "$cpu")
start_burrow $T "127.0.0.1:$ECHO" "127.0.0.1:$UECHO"
[ -z "$(helper_threads)" ] || fail "helper threads on one CPU: $(helper_threads)"
[ "$(threads_named '^burrow-sockets$')" -eq 1 ] || fail "no socket thread on one CPU"
client tcp-echo $T "$tcp_port" $((8 << 20))
client tcp-many $T "$tcp_port" 20 65536
client udp-echo $T "$udp_port" 8000
client udp-pair $T "$udp_port" 20
[ -z "$(helper_threads)" ] || fail "helper threads started on one CPU: $(helper_threads)"
expect_only
stop_burrow
echo "ok: on CPU $cpu no helper threads, and TCP and UDP relayed" >&2
cpus=$(first_cpus 4)
if [ "$(tr ',' '\n' <<<"$cpus" | wc -l)" -eq 4 ]; then
  burrow_wrap=(taskset -c "$cpus")
  start_burrow $T "127.0.0.1:$ECHO" "127.0.0.1:$UECHO"
  for want in 'burrow-tcp-|2' 'burrow-wire-|2' 'burrow-open-|1' 'burrow-udp-|1' 'burrow-sockets|1'; do
    IFS='|' read -r name count <<<"$want"
    got=$(threads_named "^$name")
    [ "$got" -eq "$count" ] || fail "on four CPUs $got threads $name*, wanted $count"
  done
  client tcp-echo $T "$tcp_port" $((8 << 20))
  client udp-echo $T "$udp_port" 8000
  expect_only
  stop_burrow
  echo "ok: on CPUs $cpus the threads planned for four, and TCP and UDP relayed" >&2
else
  echo "skipped: the threads on four CPUs (this shell may use only $cpus)" >&2
fi

# --- A limit on threads: burrow as a user of its own (RLIMIT_NPROC counts the threads of
# a user, and holds no one as root), with room for three threads in all, then for two: the
# main and the network thread, so that not one TCP loop starts. The pools it cannot fill
# say so, one line each, and TCP and UDP are relayed all the same.
# Under the emulator its own thread (qemu-user's RCU thread) takes one more.
user=$((0x7f000000 + $$ % 65536))
emulator_threads=$((${BURROW_EMULATED:-0} == 1 ? 1 : 0))
for room in 3 2; do
  limit=$((room + emulator_threads))
  burrow_wrap=(setpriv --reuid="$user" --regid="$user" --clear-groups prlimit
    --nproc=$limit:$limit taskset -c "$(first_cpus 4)")
  start_burrow $T "127.0.0.1:$ECHO" "127.0.0.1:$UECHO"
  client tcp-echo $T "$tcp_port" $((8 << 20))
  client tcp-many $T "$tcp_port" 20 65536
  client udp-echo $T "$udp_port" 8000
  client udp-pair $T "$udp_port" 20
  [ "$(count_prefix "started ")" -ge 1 ] || fail "no line says which threads could not start"
  expect_only "started "
  stop_burrow
  messages | grep "^started " >&2
  echo "ok: with room for $room threads, $(count_prefix "started ") pools short, and TCP and" \
    "UDP relayed" >&2
done
burrow_wrap=()

echo "forward_test: all cases passed in $((SECONDS - started)) s" >&2
