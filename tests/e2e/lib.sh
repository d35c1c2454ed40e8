# Helpers for end-to-end tests, sourced by tests/e2e/*_test.sh. They run as root and make
# everything they use (network namespaces, veth pairs, processes, files) themselves; a trap
# removes it all when the script ends, however it ends. Nothing is addressed outside the
# namespaces made here.
#
# Topology made by e2e_topology and e2e_start_wireguard_go_server:
#
#   client namespace ($E2E_CLIENT_NS)            server namespace ($E2E_SERVER_NS)
#   burrow runs here                              wireguard-go on TUN $E2E_WG_IFNAME
#                                                 tunnel address 192.168.4.1/24
#   e2e0 10.99.0.2/24 fd00:99::2/64  <-- veth --> e2e0 10.99.0.1/24 fd00:99::1/64
#                                                 listens on UDP $E2E_WG_PORT
#
# Use:
#   source "$(dirname "$0")/lib.sh"
#   e2e_require_root_and_tun
#   e2e_topology
#   e2e_start_wireguard_go_server "$E2E_SERVER_NS"
#   e2e_spawn "$E2E_CLIENT_NS" "$E2E_TMP/burrow.log" "$BURROW_BUILD/src/main/burrow" ...

# shellcheck disable=SC2034  # the namerefs below assign the caller's variables
set -euo pipefail

E2E_PIDS=()        # background processes, stopped in reverse order
E2E_NAMESPACES=()  # network namespaces, deleted after the processes
E2E_FILES=()       # files outside $E2E_TMP to remove (wireguard-go control sockets)
E2E_CGROUPS=()     # control groups to remove, once their processes have stopped
E2E_COUNTER=0
E2E_TMP=""

e2e_log() { echo "e2e: $*" >&2; }

# e2e_fail MESSAGE [FILE...]: says MESSAGE, shows the end of each FILE that exists (the
# logs that tell why), and exits 1.
e2e_fail() {
  echo "FAIL: $1" >&2
  shift
  local f
  for f; do
    [ -n "$f" ] && [ -f "$f" ] && { echo "--- $f (end)" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

# Exits 77 (skipped) with a reason unless this is root with a usable /dev/net/tun, network
# namespaces and the tools the helpers call.
e2e_require_root_and_tun() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root to create network namespaces and TUN devices" >&2
    exit 77
  fi
  if ! (: <>/dev/net/tun) 2>/dev/null; then
    echo "SKIP: /dev/net/tun is missing or cannot be opened" >&2
    exit 77
  fi
  local tool
  for tool in ip wg wireguard-go; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed (scripts/install-deps installs it)" >&2
      exit 77
    fi
  done
  local probe="e2e-probe-$BASHPID"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "SKIP: cannot create network namespaces here" >&2
    exit 77
  fi
  ip netns delete "$probe"
}

# e2e_require_burrow_and_python BURROW: also exits 77 without python3, which the
# scripted peers need, and fails when the burrow binary BURROW is not built.
e2e_require_burrow_and_python() {
  e2e_require_root_and_tun
  command -v python3 >/dev/null || {
    echo "SKIP: python3 is not installed" >&2
    exit 77
  }
  [ -x "$1" ] || {
    echo "FAIL: $1 is not built" >&2
    exit 1
  }
}

# Stops one background process started here: SIGTERM, then SIGKILL after three seconds.
e2e_stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

e2e_cleanup() {
  local status=$? i
  set +e
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do e2e_stop_pid "${E2E_PIDS[i]}"; done
  for ns in "${E2E_NAMESPACES[@]}"; do ip netns delete "$ns" 2>/dev/null; done
  for f in "${E2E_FILES[@]}"; do rm -f "$f"; done
  for ((i = ${#E2E_CGROUPS[@]} - 1; i >= 0; i--)); do rmdir "${E2E_CGROUPS[i]}" 2>/dev/null; done
  [ -n "$E2E_TMP" ] && rm -rf "$E2E_TMP"
  E2E_PIDS=() E2E_NAMESPACES=() E2E_FILES=() E2E_CGROUPS=() E2E_TMP=""
  return $status
}

# Removes what an earlier script run left when it was killed before its trap could run
# (SIGKILL at a time-out): namespaces named e2e-<label>-<pid>-<n> and wireguard-go control
# sockets wg<pid>x<n>.sock whose <pid> is gone, with the processes still inside them.
e2e_sweep_stale() {
  local ns sock p
  for ns in $(ip netns list | awk '{print $1}'); do
    [[ $ns =~ ^e2e-[a-z]+-([0-9]+)-[0-9]+$ ]] || continue
    kill -0 "${BASH_REMATCH[1]}" 2>/dev/null && continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null || true
  done
  for sock in /var/run/wireguard/wg*x*.sock; do
    [[ $sock =~ /wg([0-9]+)x[0-9]+\.sock$ ]] || continue
    kill -0 "${BASH_REMATCH[1]}" 2>/dev/null || rm -f "$sock"
  done
}

# Sets the trap, sweeps up after killed runs and makes $E2E_TMP, a private directory for
# keys and logs. Called by the functions below; calling it again does nothing.
e2e_init() {
  [ -n "$E2E_TMP" ] && return 0
  e2e_sweep_stale
  trap e2e_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  E2E_TMP=$(mktemp -d /tmp/burrow-e2e.XXXXXX)
}

# e2e_unique VAR LABEL: a name unique to this shell and call, <label>-<pid>-<n>, into VAR.
# The PID is the current shell's own ($BASHPID), so subshells running side by side differ.
e2e_unique() {
  E2E_COUNTER=$((E2E_COUNTER + 1))
  local -n name=$1
  name="$2-$BASHPID-$E2E_COUNTER"
}

# e2e_netns_add VAR LABEL: makes a namespace with its loopback up; its name goes into VAR.
e2e_netns_add() {
  e2e_init
  local -n out=$1
  local ns
  e2e_unique ns "e2e-$2"
  ip netns add "$ns"
  E2E_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  out=$ns
}

# e2e_cgroup_with_cpu_quota "QUOTA PERIOD": makes a control group under this shell's own,
# in the hierarchy that holds the cpu controller (v2, or v1 mounted whole), allowed QUOTA
# microseconds of CPU in every PERIOD; its directory goes into E2E_CGROUP, and the trap
# removes it. Fails where no such group can be made here.
e2e_cgroup_with_cpu_quota() {
  e2e_init
  local quota period version path mount
  read -r quota period <<<"$1"
  for version in 2 1; do
    if [ "$version" = 2 ]; then
      path=$(sed -n 's/^0:://p' /proc/self/cgroup)
    else
      path=$(awk -F: '$2 ~ /(^|,)cpu(,|$)/ { print $3; exit }' /proc/self/cgroup)
    fi
    [ -n "$path" ] || continue
    # The mount of that hierarchy's root: fields 4 and 5 are its root and mount point,
    # the first two after the "-" its type and the controllers (v1).
    mount=$(awk -v v="$version" '{
        for (i = 7; $i != "-" && i < NF; i++) {}
        ok = v == 2 ? $(i + 1) == "cgroup2" : $(i + 1) == "cgroup" && $(i + 3) ~ /(^|,)cpu(,|$)/
        if (ok && $4 == "/") { print $5; exit }
      }' /proc/self/mountinfo)
    [ -n "$mount" ] || continue
    local parent=$mount${path%/}
    [ "$version" = 1 ] || grep -qw cpu "$parent/cgroup.subtree_control" 2>/dev/null || continue
    local group
    e2e_unique group "$parent/e2e-quota"
    mkdir "$group" 2>/dev/null || continue
    E2E_CGROUPS+=("$group")
    if [ "$version" = 2 ]; then
      echo "$quota $period" >"$group/cpu.max" 2>/dev/null || continue
    else
      { echo "$period" >"$group/cpu.cfs_period_us" && echo "$quota" >"$group/cpu.cfs_quota_us"; } 2>/dev/null ||
        continue
    fi
    E2E_CGROUP=$group
    return 0
  done
  return 1
}

# e2e_spawn NS LOG COMMAND...: runs COMMAND in namespace NS in the background, its output
# to LOG; its PID goes into E2E_LAST_PID and is stopped by the trap. `ip netns exec`
# replaces itself with the command, so the PID is the command's own.
e2e_spawn() {
  e2e_init
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" "$@" >"$log" 2>&1 &
  E2E_LAST_PID=$!
  E2E_PIDS+=("$E2E_LAST_PID")
}

# e2e_veth CLIENT_NS SERVER_NS: joins two namespaces by a veth pair named e2e0 on both
# sides, with the addresses in E2E_CLIENT_VETH / E2E_SERVER_VETH (an IPv4 and an IPv6
# prefix; defaults below). The ends are made inside the namespaces, so nothing appears in
# the host's.
e2e_veth() {
  local client=$1 server=$2
  : "${E2E_CLIENT_VETH:=10.99.0.2/24 fd00:99::2/64}"
  : "${E2E_SERVER_VETH:=10.99.0.1/24 fd00:99::1/64}"
  ip link add e2e0 netns "$client" type veth peer name e2e0 netns "$server"
  local ns addrs a
  for ns in "$client" "$server"; do
    [ "$ns" = "$client" ] && addrs=$E2E_CLIENT_VETH || addrs=$E2E_SERVER_VETH
    for a in $addrs; do
      case $a in
        *:*) ip -n "$ns" addr add "$a" dev e2e0 nodad ;;
        *) ip -n "$ns" addr add "$a" dev e2e0 ;;
      esac
    done
    ip -n "$ns" link set e2e0 up
  done
  # The first address of each list is IPv4, the second IPv6.
  local server4 server6 client4 client6
  read -r server4 server6 <<<"$E2E_SERVER_VETH"
  read -r client4 client6 <<<"$E2E_CLIENT_VETH"
  export E2E_SERVER_IP=${server4%/*} E2E_SERVER_IP6=${server6%/*}
  export E2E_CLIENT_IP=${client4%/*} E2E_CLIENT_IP6=${client6%/*}
}

# Makes the client and server namespaces and the veth between them. Exports E2E_CLIENT_NS,
# E2E_SERVER_NS, E2E_CLIENT_IP(6) and E2E_SERVER_IP(6).
e2e_topology() {
  e2e_netns_add E2E_CLIENT_NS client
  e2e_netns_add E2E_SERVER_NS server
  export E2E_CLIENT_NS E2E_SERVER_NS
  e2e_veth "$E2E_CLIENT_NS" "$E2E_SERVER_NS"
}

# e2e_wg_keypair PREFIX: a fresh key pair in PREFIX_PRIVATE_KEY and PREFIX_PUBLIC_KEY
# (base64), the private key also in the file $E2E_TMP/PREFIX.key (mode 600).
e2e_wg_keypair() {
  e2e_init
  local key="$E2E_TMP/$1.key"
  (umask 077 && wg genkey >"$key")
  local -n private=${1}_PRIVATE_KEY public=${1}_PUBLIC_KEY
  private=$(cat "$key")
  public=$(wg pubkey <"$key")
  export "${1}_PRIVATE_KEY" "${1}_PUBLIC_KEY"
}

# e2e_start_wireguard_go_server SERVER_NS [CLIENT_PUBLIC_KEY]
# Runs wireguard-go (foreground mode, in the background here) in SERVER_NS on a TUN
# interface with the tunnel address $E2E_WG_SERVER_ADDR (192.168.4.1/24), listening on UDP
# $E2E_WG_PORT (51820), with one peer: the client key, allowed the client's tunnel address
# $E2E_WG_CLIENT_ADDR (192.168.4.28). Without a key argument, a client key pair is made.
# Exports: E2E_SERVER_PUBLIC_KEY, E2E_CLIENT_PRIVATE_KEY (when made here),
# E2E_CLIENT_PUBLIC_KEY, E2E_ENDPOINT (server veth IPv4 address:port), E2E_ENDPOINT6
# ([IPv6 address]:port), E2E_WG_IFNAME, E2E_WG_PID. Private keys are exported, never printed.
e2e_start_wireguard_go_server() {
  local ns=$1
  : "${E2E_WG_SERVER_ADDR:=192.168.4.1/24}"
  : "${E2E_WG_CLIENT_ADDR:=192.168.4.28}"
  : "${E2E_WG_PORT:=51820}"
  e2e_wg_keypair E2E_SERVER
  if [ $# -ge 2 ]; then
    export E2E_CLIENT_PUBLIC_KEY=$2
  else
    e2e_wg_keypair E2E_CLIENT
  fi
  # The control socket lives in /var/run/wireguard, shared by all namespaces: the
  # interface name must be unique on the host, and at most 15 characters.
  E2E_COUNTER=$((E2E_COUNTER + 1))
  export E2E_WG_IFNAME="wg${BASHPID}x$E2E_COUNTER"
  E2E_FILES+=("/var/run/wireguard/$E2E_WG_IFNAME.sock")
  e2e_run_wireguard_go "$ns"
  local v4 v6
  v4=$(ip -n "$ns" -4 -o addr show dev e2e0 | awk '{print $4; exit}')
  v6=$(ip -n "$ns" -6 -o addr show dev e2e0 scope global | awk '{print $4; exit}')
  export E2E_ENDPOINT="${v4%/*}:$E2E_WG_PORT" E2E_ENDPOINT6="[${v6%/*}]:$E2E_WG_PORT"
  e2e_log "wireguard-go server in $ns on $E2E_WG_IFNAME ($E2E_WG_SERVER_ADDR)," \
    "endpoint $E2E_ENDPOINT, server public key $E2E_SERVER_PUBLIC_KEY," \
    "client public key $E2E_CLIENT_PUBLIC_KEY"
}

# e2e_restart_wireguard_go_server SERVER_NS: stops the server started above and starts a
# new one with the same interface, keys, port and peer, as a restarted server comes back:
# without its sessions and without the client's endpoint. Sets E2E_WG_PID.
e2e_restart_wireguard_go_server() {
  e2e_stop_pid "$E2E_WG_PID"
  local kept=() p
  for p in "${E2E_PIDS[@]}"; do [ "$p" = "$E2E_WG_PID" ] || kept+=("$p"); done
  E2E_PIDS=("${kept[@]}")
  e2e_run_wireguard_go "$1"
}

# e2e_run_wireguard_go NS: runs wireguard-go on $E2E_WG_IFNAME in NS and configures it
# from the E2E_WG_* settings and the key files; its PID goes into E2E_WG_PID.
e2e_run_wireguard_go() {
  local ns=$1
  local sock="/var/run/wireguard/$E2E_WG_IFNAME.sock"
  rm -f "$sock"  # a server stopped the hard way leaves its socket behind
  e2e_spawn "$ns" "$E2E_TMP/$E2E_WG_IFNAME.log" wireguard-go -f "$E2E_WG_IFNAME"
  export E2E_WG_PID=$E2E_LAST_PID
  local i
  for i in $(seq 50); do
    [ -S "$sock" ] && break
    kill -0 "$E2E_WG_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -S "$sock" ]; then
    e2e_log "wireguard-go did not start:"
    cat "$E2E_TMP/$E2E_WG_IFNAME.log" >&2
    return 1
  fi
  local allowed=$E2E_WG_CLIENT_ADDR/32
  case $E2E_WG_CLIENT_ADDR in *:*) allowed=$E2E_WG_CLIENT_ADDR/128 ;; esac
  ip netns exec "$ns" wg set "$E2E_WG_IFNAME" listen-port "$E2E_WG_PORT" \
    private-key "$E2E_TMP/E2E_SERVER.key" peer "$E2E_CLIENT_PUBLIC_KEY" allowed-ips "$allowed"
  ip -n "$ns" addr add "$E2E_WG_SERVER_ADDR" dev "$E2E_WG_IFNAME"
  ip -n "$ns" link set "$E2E_WG_IFNAME" up
}
