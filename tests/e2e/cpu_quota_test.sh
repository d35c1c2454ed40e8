#!/usr/bin/env bash
# The helper threads under a CPU quota: burrow reads its control group's quota (and its
# ancestors'), rounds it up, and makes its thread plan from that, whatever CPUs its
# affinity allows. burrow runs in a network namespace of its own made by `unshare -n`,
# which keeps the mounts (`ip netns exec` mounts a /sys without the cgroup file system),
# against an endpoint where nothing answers: its threads are made before the first
# handshake initiation is sent, and it is stopped then.
#
#   network namespace of its own, loopback only
#   burrow (in a control group with a quota)  ~~UDP~~>  127.0.0.1:9, nobody
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
set +e
e2e_require_root_and_tun
burrow="${BURROW_BUILD:?}/src/main/burrow"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! e2e_cgroup_with_cpu_quota "50000 100000"; then
  echo "SKIP: no control group with the cpu controller can be made here" >&2
  exit 77
fi
top=$E2E_CGROUP
cpus=$(nproc)  # those of this shell's affinity
private_key=$(wg genkey)
public_key=$(wg genkey | wg pubkey)

# threads_in GROUP: starts burrow in GROUP, waits for its first handshake initiation and
# prints how many threads it runs of each kind (wire, open, tcp), then stops it.
threads_in() {
  local out=$E2E_TMP/burrow.out
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare -n sh -c 'echo $$ >"$0/cgroup.procs" && ip link set lo up && exec "$@"' "$1" \
    "$burrow" -private-key "$private_key" -public-key "$public_key" -endpoint 127.0.0.1:9 \
    >"$out" 2>&1 </dev/null &
  local pid=$!
  E2E_PIDS+=("$pid")
  for _ in $(seq 100); do
    grep -q 'handshake initiation sent' "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q 'handshake initiation sent' "$out" || echo "no handshake: $(cat "$out")"
  local kind counts=()
  for kind in wire open tcp; do
    counts+=("$(cat /proc/"$pid"/task/*/comm | grep -c "^burrow-$kind-")")
  done
  echo "${counts[*]}"
  e2e_stop_pid "$pid"
}

# The quota, on burrow's own group or on its parent's; the least CPUs the affinity must
# allow; the wire workers, openers and TCP loops wanted.
while IFS='|' read -r quota child least want; do
  [ -n "$quota" ] || continue
  if [ "$cpus" -lt "$least" ]; then
    echo "skipped: a quota of $quota needs $least CPUs, this shell may use $cpus" >&2
    continue
  fi
  group=$top
  [ "$child" = "its parent's" ] && group=$top/child
  [ -d "$group" ] || { mkdir "$group" && E2E_CGROUPS+=("$group"); }
  if [ -e "$top/cpu.max" ]; then
    echo "$quota" >"$top/cpu.max"
  else
    read -r us period <<<"$quota"
    echo "$period" >"$top/cpu.cfs_period_us" && echo "$us" >"$top/cpu.cfs_quota_us"
  fi
  got=$(threads_in "$group")
  if [ "$got" = "$want" ]; then
    echo "ok: quota $quota on $child group: threads wire/open/tcp $got" >&2
  else
    fail "quota $quota on $child group: threads wire/open/tcp $got, want $want"
  fi
done <<EOT
50000 100000|its own|1|0 0 0
150000 100000|its own|2|1 1 0
400000 100000|its own|4|2 1 2
100000 100000|its parent's|1|0 0 0
250000 100000|its parent's|3|2 1 0
EOT

if [ "$failures" -eq 0 ]; then
  echo "cpu_quota: all cases passed"
  exit 0
fi
exit 1
