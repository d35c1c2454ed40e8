#!/usr/bin/env bash
# The Debian package under a real systemd: a minimal Debian 12 booted by systemd-nspawn,
# the package installed in it, burrow@test run against a wireguard-go server.
#
#   client namespace = the container's network          server namespace
#   Debian 12 (systemd-nspawn -b)                        wireguard-go 192.168.4.1/24
#     burrow@test    192.168.4.28  ~~~~ WireGuard ~~~~>    tunnel_client.py, stop_peers.py
#     burrow@second  192.168.4.29                          (the peers in the tunnel)
#     burrow@bad     (a key that does not fit), burrow@silent (nothing at its endpoint)
#   targets.py on 127.0.0.1:7001 (tcp-echo), 7005 (udp-echo), run from the host
#
#   tests/systemd/nspawn_test.sh BUILD_DIR      (as root; the .deb in BUILD_DIR)
#
# It checks: start returns only after READY=1, with the status naming both listening
# addresses, and fails when the tunnel cannot come up; TCP (to a host-name target) and
# UDP relayed; the open-files limit raised; two instances under two different users; the
# journal's identifier and priorities (forced failures found by journalctl -p err, which
# holds no information line); stop resets a transfer for the client on the server's side
# within a second; Restart=on-failure brings a killed instance back; an upgrade restarts
# the instances, removal stops them and purge takes their boot links away. The root file system comes from debootstrap once and is kept in
# build/nspawn; each boot runs on a throw-away overlay of it.
#
# Exit status 0 when all held, 1 on a failure, 77 with one line "SKIP: ..." when this
# machine cannot boot a container.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib.sh"
set +e
build=$(realpath "${1:?usage: nspawn_test.sh BUILD_DIR}")
e2e=$here/../e2e
skip() {
  echo "SKIP: $*"
  exit 77
}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# must COMMAND...: runs it, or ends the test with what it printed.
must() {
  local out
  out=$("$@" 2>&1) && return 0
  echo "FAIL: $*: $out" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "systemd test needs root to boot a container"
for tool in systemd-nspawn debootstrap nsenter wireguard-go wg python3; do
  command -v "$tool" >/dev/null || skip "systemd test: $tool is not installed"
done
debs=("$build"/burrow_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no package in $build" >&2; exit 1; }
deb=${debs[0]}

# The root file system, made once: debootstrap's minimal variant with systemd as init and
# the libraries the package needs. The list is part of the cache's name, so a change to
# it makes a new one.
include=systemd,systemd-sysv,libsodium23,libssl3,init-system-helpers
cache=$here/../../build/nspawn
root=$cache/bookworm-$(echo "$include" | md5sum | cut -c1-8)
if [ ! -x "$root/usr/lib/systemd/systemd" ]; then
  rm -rf "$cache"
  mkdir -p "$cache"
  if ! debootstrap --variant=minbase --include="$include" bookworm "$root.new" \
    http://deb.debian.org/debian >"$cache/debootstrap.log" 2>&1; then
    rm -rf "$root.new"
    skip "systemd test: debootstrap of Debian 12 failed ($(tail -1 "$cache/debootstrap.log"))"
  fi
  mv "$root.new" "$root"
fi

(e2e_require_root_and_tun) >/dev/null 2>&1 || skip "systemd test: no network namespaces or TUN here"
e2e_topology
e2e_start_wireguard_go_server "$E2E_SERVER_NS" >/dev/null 2>&1
e2e_wg_keypair SECOND
ip netns exec "$E2E_SERVER_NS" wg set "$E2E_WG_IFNAME" peer "$SECOND_PUBLIC_KEY" allowed-ips 192.168.4.29/32
events=$E2E_TMP/targets.events
e2e_spawn "$E2E_CLIENT_NS" "$E2E_TMP/targets.log" python3 "$e2e/targets.py" "$events" \
  tcp-echo:7001 udp-echo:7005
for _ in $(seq 100); do
  grep -qx ready "$events" 2>/dev/null && break
  sleep 0.1
done

# Boot. The container shares the client namespace's network; its root is an overlay on
# a tmpfs, so the cached tree stays as debootstrap left it.
machine=burrow-$BASHPID
systemd-nspawn -q -D "$root" --volatile=overlay --boot --keep-unit --register=no \
  --machine="$machine" --network-namespace-path="/run/netns/$E2E_CLIENT_NS" \
  --bind-ro="$(dirname "$deb"):/mnt/burrow" --console=passive >"$E2E_TMP/nspawn.log" 2>&1 &
nspawn=$!
E2E_PIDS+=("$nspawn")
leader=""
# The container's init is the child of systemd-nspawn that runs systemd (nspawn forks
# helpers of its own on the way).
for _ in $(seq 100); do
  for child in $(ps -o pid= --ppid "$nspawn"); do
    [[ $(readlink "/proc/$child/exe") == */systemd/systemd ]] && leader=$child
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || skip "systemd test: systemd-nspawn cannot boot a container here ($(tail -1 "$E2E_TMP/nspawn.log"))"
# in_ct COMMAND...: runs COMMAND inside the container, as its root; ct_for SECONDS
# COMMAND...: the same, given at most SECONDS.
in_ct() { nsenter -t "$leader" -a -- "$@"; }
ct_for() {
  local seconds=$1
  shift
  timeout "$seconds" nsenter -t "$leader" -a -- "$@"
}
# Until the container's systemd has opened its socket, systemctl cannot reach it.
for _ in $(seq 150); do
  booted=$(ct_for 60 systemctl is-system-running --wait 2>&1)
  [[ $booted == *"Failed to connect to bus"* ]] || break
  sleep 0.2
done
case $booted in
  running | degraded) ;;
  *) skip "systemd test: the container did not boot ($booted)" ;;
esac
stop_container() {
  in_ct systemctl poweroff >/dev/null 2>&1
  for _ in $(seq 100); do
    kill -0 "$nspawn" 2>/dev/null || return 0
    sleep 0.1
  done
}
trap 'stop_container; e2e_cleanup' EXIT

# debootstrap leaves no /etc/hosts, which an installed system has.
in_ct sh -c 'printf "127.0.0.1\tlocalhost\n::1\tlocalhost\n" >/etc/hosts'
must in_ct dpkg -i "/mnt/burrow/$(basename "$deb")"
# A soft open-files limit below the hard one, as systemd's default is, for burrow to raise.
in_ct mkdir -p /etc/systemd/system/burrow@.service.d
in_ct sh -c 'printf "[Service]\nLimitNOFILE=1024:4096\n" >/etc/systemd/system/burrow@.service.d/limits.conf'
in_ct systemctl daemon-reload
# What the README says to do for an instance.
instance() {
  local name=$1 key=$2 flags=$3
  in_ct install -d -m 0700 /etc/burrow
  in_ct sh -c "umask 077 && cat >/etc/burrow/$name.key" <<<"$key"
  in_ct sh -c "cat >/etc/burrow/$name.conf" <<<"BURROW_FLAGS=$flags"
}
flags="-public-key $E2E_SERVER_PUBLIC_KEY -endpoint $E2E_ENDPOINT"
instance test "$E2E_CLIENT_PRIVATE_KEY" "$flags -tcp-targets localhost:7001 -udp-targets 127.0.0.1:7005"
instance second "$SECOND_PRIVATE_KEY" \
  "$flags -tunnel-ip 192.168.4.29 -listen-ip 192.168.4.29 -tcp-targets localhost:7001"
instance bad "$E2E_CLIENT_PRIVATE_KEY" "-public-key AAAA -endpoint $E2E_ENDPOINT"
instance silent "$E2E_CLIENT_PRIVATE_KEY" "-public-key $E2E_SERVER_PUBLIC_KEY -endpoint 127.0.0.1:9"

show() { in_ct systemctl show -p "$2" --value "burrow@$1"; }
# port NAME PROTOCOL: the port that the instance's status names.
port() { show "$1" StatusText | sed -nE "s/.*$2 on [0-9.]+:([0-9]+).*/\1/p"; }
client() { ip netns exec "$E2E_SERVER_NS" python3 "$e2e/tunnel_client.py" "$@"; }

# 1. Start returns once burrow is ready: the status is there at once, naming both relays.
# A tunnel that cannot come up (nothing answers at the endpoint) fails the start when the
# probe gives up, 10 s on; that start runs beside the checks below.
ct_for 60 systemctl start burrow@silent 2>/dev/null &
silent_start=$!
ct_for 60 systemctl start burrow@test || fail "systemctl start burrow@test failed"
status=$(show test StatusText)
[[ $status =~ ^TCP\ on\ 192\.168\.4\.28:[0-9]+,\ UDP\ on\ 192\.168\.4\.28:[0-9]+$ ]] ||
  fail "status of burrow@test right after start: '$status'"
[ "$(show test SubState)" = running ] || fail "burrow@test is $(show test SubState)"
in_ct journalctl -b -t burrow-test -o cat | grep -q " TCP proxy listening on 192.168.4.28:$(port test TCP)$" ||
  fail "the journal has no listening line under the identifier burrow-test"

# 2. Relayed through the tunnel, TCP to a host name and UDP; the open-files limit raised.
client tcp-echo 192.168.4.28 "$(port test TCP)" 2000000 || fail "TCP relay through burrow@test"
client udp-echo 192.168.4.28 "$(port test UDP)" 1200 || fail "UDP relay through burrow@test"
pid=$(show test MainPID)
read -r soft hard <<<"$(in_ct awk '/^Max open files/ { print $4, $5 }' "/proc/$pid/limits")"
[ "$soft $hard" = "4096 4096" ] || fail "open-files limit of burrow@test: soft $soft, hard $hard"

# 3. A second instance runs as another user.
ct_for 60 systemctl start burrow@second || fail "systemctl start burrow@second failed"
client tcp-echo 192.168.4.29 "$(port second TCP)" 100000 || fail "TCP relay through burrow@second"
uid_test=$(in_ct stat -c %u "/proc/$pid")
uid_second=$(in_ct stat -c %u "/proc/$(show second MainPID)")
[ "$uid_test" != 0 ] && [ "$uid_second" != 0 ] && [ "$uid_test" != "$uid_second" ] ||
  fail "the two instances run as users $uid_test and $uid_second"

# 4. A start that cannot succeed fails, and journalctl -p err finds why; information lines
# are not errors.
ct_for 60 systemctl start burrow@bad 2>/dev/null && fail "systemctl start burrow@bad succeeded"
in_ct journalctl -b -p err -t burrow-bad -o cat | grep -q "failed to get peer by public key" ||
  fail "journalctl -p err has no line of the failed start"
in_ct journalctl -b -p err -t burrow-test -o cat | grep -q . &&
  fail "journalctl -p err shows lines of a healthy instance: $(in_ct journalctl -b -p err -t burrow-test -o cat | head -3)"
in_ct systemctl stop burrow@bad

# 5. Stop resets a transfer in progress, for the client on the server's side.
: >"$E2E_TMP/stop.events"
e2e_spawn "$E2E_SERVER_NS" "$E2E_TMP/stop.log" python3 "$e2e/stop_peers.py" client \
  "$E2E_TMP/stop.events" 192.168.4.28 "$(port test TCP)"
for _ in $(seq 200); do
  grep -qx flowing "$E2E_TMP/stop.events" && break
  sleep 0.1
done
stopped=$(date +%s.%N)
ct_for 30 systemctl stop burrow@test || fail "systemctl stop burrow@test failed"
for _ in $(seq 50); do
  grep -q '^client ' "$E2E_TMP/stop.events" && break
  sleep 0.1
done
read -r _ how at <<<"$(grep -m1 '^client ' "$E2E_TMP/stop.events")"
after=$(awk -v a="${at:-0}" -v s="$stopped" 'BEGIN { printf "%.3f", a - s }')
[ "$how" = reset ] && awk -v d="$after" 'BEGIN { exit !(d < 1.0) }' ||
  fail "after systemctl stop the client's transfer ended by '${how:-nothing}' ($after s)"
[ "$(show test Result)" = success ] || fail "burrow@test stopped with result $(show test Result)"

# 6. Restart=on-failure brings a killed instance back, ready again.
old=$(show second MainPID)
in_ct sh -c 'kill -KILL "$1"' sh "$old"
for _ in $(seq 150); do
  new=$(show second MainPID)
  [ "$new" != 0 ] && [ "$new" != "$old" ] && [ "$(show second SubState)" = running ] && break
  sleep 0.1
done
[ "$(show second NRestarts)" = 1 ] && [ "$(show second SubState)" = running ] ||
  fail "burrow@second after SIGKILL: $(show second SubState), restarts $(show second NRestarts)"

# The start without a tunnel, from step 1, has failed by now.
wait "$silent_start" && fail "systemctl start burrow@silent succeeded without a tunnel"
in_ct journalctl -b -p err -t burrow-silent -o cat | grep -q "i/o timeout" ||
  fail "journalctl -p err has no line of the probe that gave up"
in_ct systemctl stop burrow@silent

# 7. The maintainer scripts: an upgrade restarts what runs; removal stops it and keeps the
# boot links; purge takes them away.
old=$(show second MainPID)
must in_ct dpkg -i "/mnt/burrow/$(basename "$deb")"
new=$(show second MainPID)
[ "$new" != "$old" ] && [ "$(show second SubState)" = running ] ||
  fail "reinstalling did not restart burrow@second (main PID $old, then $new)"
link=/etc/systemd/system/multi-user.target.wants/burrow@second.service
in_ct systemctl enable burrow@second >/dev/null 2>&1
must in_ct dpkg -r burrow
[ "$(show second ActiveState)" = inactive ] || fail "burrow@second is $(show second ActiveState) after removal"
in_ct test -L "$link" || fail "removal took the boot link away"
must in_ct dpkg --purge burrow
in_ct test -L "$link" && fail "purge left $link"

if [ "$failures" -eq 0 ]; then
  echo "systemd: ready, journal, users, stop (reset after $after s) and restart hold under systemd in Debian 12"
  exit 0
fi
exit 1
