#!/usr/bin/env bash
# A starved network thread: bulk TCP both ways while burrow's network thread shares its
# CPU with a busy loop of higher priority. What the TCP loops send then waits for the
# network thread, and what the peer sends waits in the kernel's socket buffer; both must
# be held, not dropped, and held within bounds: every byte arrives intact both ways, burrow
# reports no drop, and its peak resident size, unstarved and starved, stays within the
# bound below.
#
#   client namespace                                   server namespace
#   resource_peer.py target on 127.0.0.1               wireguard-go 192.168.4.1/24
#        ^                                             resource_peer.py clients
#        '-- burrow 192.168.4.28 ~~~~~~ WireGuard ~~~~~~~~> 192.168.4.28:PORT
#
#   burrow's network thread (the thread named "burrow" that is not the main thread) and
#   the busy loop are pinned to one CPU, the first this script may use. At nice -10 the
#   loop weighs 9548 against the thread's 1024, so the thread gets about a tenth of the
#   CPU (STARVE_NICE=-20: about 1 %, the same peaks, a transfer five times as long).
#
# The bound, on both peaks: burrow's resident size before the transfers, plus for each
# stream what its connection may hold (a receive buffer that auto-tunes up to 4 MiB and a
# send buffer that follows the congestion window up to 4 MiB), plus the queues between
# threads, plus 8 MiB for the allocator's arenas and the relays' buffers (64 KiB a way a
# connection). The queues are bounded in packets, each a buffer of at most 1.6 KiB (an MTU
# of 1420 with head- and tailroom; 2 KiB counted): from the TCP loops to the network thread
# 2048 (they hold past it, plus what a turn of each loop sent before it saw the mark), to
# the loops 2048, out on the wire workers 1024, about 5000 in all, 10 MiB; and the open
# workers' received batches, at most two of 0.5 MiB out a worker, 3 MiB. 16 MiB is allowed
# for them. A queue that grew with the senders' windows or the starved time would find no
# room in it. (With the senders here, the queue from the loops stays short even where it
# has no bound: burrow's TCP paces what it sends and leaves slow start as the delay rises.
# The bound is what keeps it short for any sender.)
#
# The threads follow the cores the machine has online, not this script's affinity, so under
# `taskset -c 0,1` on a large machine the TCP loops are there, all on two CPUs. On a machine
# of fewer than four cores there are none: TCP runs on the starved network thread itself,
# and the test shows that the wire workers' hold and the open path's receive pause keep
# memory bounded and lose nothing there. The threads found are printed.
#
# Prints "figure NAME VALUE UNIT" lines: the peaks (unstarved, starved), each transfer's
# time, and the network thread's share of CPU time while starved.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/resource_setting.sh"
command -v taskset >/dev/null || {
  echo "SKIP: taskset is not installed" >&2
  exit 77
}

downs=${STARVE_DOWNS:-2} echoes=${STARVE_ECHOES:-4}
size=${STARVE_SIZE:-$((48 << 20))}  # per stream, each way

# A first use of each path, so that what is made once (threads, pools) is made before the
# peaks are measured.
peer echo $T "$tcp_port" $((4 << 20))

streams=$((downs + echoes))
before_kib=$(rss_kib)
bound_kib=$((before_kib + streams * 8 * 1024 + 16 * 1024 + 8 * 1024))
figure rss_before "$before_kib" KiB
figure peak_bound "$bound_kib" KiB

threads=$(cat /proc/"$burrow_pid"/task/*/comm | sed -E 's/-[0-9]+$/-N/' | sort | uniq -c |
  awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')
e2e_log "burrow's threads: $threads"
network_tid=""
for task in /proc/"$burrow_pid"/task/*; do
  tid=${task##*/}
  [ "$tid" != "$burrow_pid" ] && [ "$(cat "$task/comm")" = burrow ] && network_tid=$tid
done
[ -n "$network_tid" ] || fail "no thread named burrow beside the main thread"

# transfer NAME: $downs streams down (the target sends $size seeded bytes) and $echoes
# streams both ways (the client sends $size seeded bytes, the target echoes them) at once,
# each checked byte for byte by its client; burrow's peak resident size during them goes
# into figure NAME_peak and $peak.
transfer() {
  local name=$1 pids=() outs=() i out started
  echo 5 >"/proc/$burrow_pid/clear_refs"  # the peak restarts from now
  started=$(now)
  for ((i = 0; i < downs + echoes; i++)); do
    out=$E2E_TMP/$name.$i.out
    if [ "$i" -lt "$downs" ]; then
      peer_in_background "$out" download $T "$tcp_port" "$size"
    else
      peer_in_background "$out" echo $T "$tcp_port" "$size"
    fi
    pids+=("$E2E_LAST_PID") outs+=("$out")
  done
  for i in "${!pids[@]}"; do
    wait "${pids[i]}" || fail "$name stream $i: $(cat "${outs[i]}")"
    has_line "${outs[i]}" "^(resumed_at|echoed $size$)" ||
      fail "$name stream $i: $(cat "${outs[i]}")"
  done
  figure "${name}_time" "$(elapsed "$started" "$(now)")" s
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$burrow_pid/status")
  figure "${name}_peak" "$peak" KiB
}
# CPU time the network thread ran and waited to run, in nanoseconds.
schedstat() { cat "/proc/$burrow_pid/task/$network_tid/schedstat"; }

transfer unstarved
unstarved_peak=$peak

# The busy loop: on the network thread's CPU, at a higher priority, ended by its PID
# (and by itself after three minutes at most).
cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
taskset -p -c "$cpu" "$network_tid" >/dev/null
nice -n "${STARVE_NICE:--10}" taskset -c "$cpu" python3 -c '
import time
end = time.monotonic() + 180
while time.monotonic() < end:
    pass' &
busy_pid=$!
E2E_PIDS+=("$busy_pid")
read -r ran_before waited_before _ < <(schedstat)
transfer starved
read -r ran_after waited_after _ < <(schedstat)
e2e_stop_pid "$busy_pid"
ran=$((ran_after - ran_before)) waited=$((waited_after - waited_before))
figure network_thread_ran "$((ran / 1000000))" ms
figure network_thread_waited_to_run "$((waited / 1000000))" ms
# The transfer shows a starved thread only if the thread waited for its CPU more than it
# ran.
[ "$waited" -gt "$ran" ] || fail "the network thread was not starved: it ran" \
  "$((ran / 1000000)) ms and waited $((waited / 1000000)) ms to run"

# Held, not dropped: burrow reports every datagram to the peer that it gave up on.
! grep -E ' dropped [0-9]+ ' "$log" >&2 || fail "burrow dropped packets on the way"
figure starved_over_unstarved "$((peak - unstarved_peak))" KiB
for what in unstarved starved; do
  [ "$what" = unstarved ] && p=$unstarved_peak || p=$peak
  [ "$p" -le "$bound_kib" ] ||
    fail "$what, burrow's peak was $p KiB, over the bound of $bound_kib KiB"
done
echo "ok: $downs streams down and $echoes both ways of $((size >> 20)) MiB, intact with" \
  "the network thread starved; peaks $unstarved_peak KiB unstarved, $peak KiB starved," \
  "within $bound_kib KiB" >&2
