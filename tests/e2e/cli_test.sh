#!/usr/bin/env bash
# The command line of the real binary: usage text, errors, exit statuses, the crash report
# for an address that does not parse, and the private key hidden from the process list.
# Needs no privileges; its only traffic goes to a loopback port.
set -u
burrow="${BURROW_BUILD:?}/src/main/burrow"
failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# expect NAME STATUS STDERR-FILE ARGS...: runs burrow, compares status and whole stderr.
expect() {
  local name=$1 status=$2 want=$3
  shift 3
  "$burrow" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null
  local got=$?
  if [ "$got" -ne "$status" ] || ! cmp -s "$want" "$scratch/err" || [ -s "$scratch/out" ]; then
    echo "FAIL $name: status $got (want $status)"
    diff "$want" "$scratch/err" | head -20
    failures=$((failures + 1))
  fi
}

usage() {
  cat <<EOT
Usage of $burrow:
  -dns string
    	DNS server to use (default "8.8.8.8")
  -endpoint string
    	WireGuard endpoint (host:port)
  -listen-ip string
    	IP to listen for incoming connections (default "192.168.4.28")
  -private-key string
    	WireGuard private key
  -public-key string
    	WireGuard public key
  -server-ip string
    	IP to filter and ping on the server side. Inside tunnel... (default "192.168.4.1")
  -tcp-targets string
    	Comma-separated list of TCP targets (host:port)
  -tunnel-ip string
    	Tunnel IP address (default "192.168.4.28")
  -udp-targets string
    	Comma-separated list of UDP targets (host:port)
EOT
}

usage >"$scratch/usage"
expect help 0 "$scratch/usage" -h
expect help-long 0 "$scratch/usage" --help=yes -nope
{ echo "flag provided but not defined: -nope"; usage; } >"$scratch/undefined"
expect undefined 2 "$scratch/undefined" -dns 1.1.1.1 -nope
{ echo "bad flag syntax: ---x"; usage; } >"$scratch/syntax"
expect syntax 2 "$scratch/syntax" ---x
{ echo "flag needs an argument: -tunnel-ip"; usage; } >"$scratch/argument"
expect argument 2 "$scratch/argument" --tunnel-ip

# An address that does not parse: a crash report whose first line names the text, no log line.
for args in "-tunnel-ip 192.168.4.x" "-dns 8.8.8.08"; do
  # shellcheck disable=SC2086
  "$burrow" $args >"$scratch/out" 2>"$scratch/err" </dev/null
  got=$?
  bad=${args#* }
  if [ "$got" -ne 2 ] || ! head -1 "$scratch/err" | grep -qF "\"$bad\"" ||
    grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} ' "$scratch/err"; then
    echo "FAIL crash report for $args: status $got"
    head -3 "$scratch/err"
    failures=$((failures + 1))
  fi
done

# The private key on the command line: once burrow has read its flags, the kernel's view
# of its command line (what ps shows) holds only x's in its place. The endpoint is a
# loopback port where nothing answers, so burrow waits in its probe meanwhile. Under a
# user-mode emulator the kernel shows the emulator's command line, which burrow cannot
# reach: there the key is not checked.
key=$(head -c 32 /dev/urandom | base64)
"$burrow" -private-key "$key" -public-key "$(head -c 32 /dev/urandom | base64)" \
  -endpoint 127.0.0.1:9 >/dev/null 2>&1 </dev/null &
pid=$!
hidden=""
for _ in $(seq 100); do  # at most 100 rounds of 50 ms
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || break
  case "$cmdline" in *" -private-key ${key//?/x} "*) hidden=$cmdline && break ;; esac
  sleep 0.05
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
if [ "${BURROW_EMULATED:-0}" = 1 ]; then
  echo "cli: the hidden key is not checked under the emulator"
elif [ -z "$hidden" ] || [[ "$hidden" == *"$key"* ]]; then
  echo "FAIL the private key is not hidden on the command line: '${cmdline:-burrow ended}'"
  failures=$((failures + 1))
fi

# Lines to the journal: where JOURNAL_STREAM names standard error's device and inode,
# each line there starts with its syslog priority (the fatal log line and the whole crash
# report at <3>), and standard output, another stream, keeps its bytes; named the other
# way round, the device's ERROR line gets <3>. Without it (above) nothing changes.
"$burrow" >"$scratch/plain.out" 2>"$scratch/plain.err" </dev/null
for stream in err out; do
  : >"$scratch/j.out"
  : >"$scratch/j.err"
  JOURNAL_STREAM=$(stat -c %d:%i "$scratch/j.$stream") "$burrow" >>"$scratch/j.out" \
    2>>"$scratch/j.err" </dev/null
  got=$?
  other=out
  [ "$stream" = out ] && other=err
  unstamped() { sed -nE "1s/[0-9]{4}\/[0-9]{2}\/[0-9]{2} [0-9:]{8} //p" "$1"; }
  if [ "$got" -ne 2 ] || grep -qv '^<3>' "$scratch/j.$stream" ||
    [ "$(unstamped "$scratch/j.$stream")" != "<3>$(unstamped "$scratch/plain.$stream")" ] ||
    ! grep -q 'failed to set private_key' "$scratch/j.$stream" ||
    grep -q '^<' "$scratch/j.$other" ||
    [ "$(wc -l <"$scratch/j.$other")" -ne "$(wc -l <"$scratch/plain.$other")" ]; then
    echo "FAIL syslog priorities with the journal on std$stream: status $got"
    head -3 "$scratch/j.err" "$scratch/j.out"
    failures=$((failures + 1))
  fi
done

[ "$failures" -eq 0 ] && echo "cli: all cases passed"
exit $((failures > 0))
