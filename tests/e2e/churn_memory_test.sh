#!/usr/bin/env bash
# Memory under churn that never pauses: rounds of relayed connections come and go while
# one more stays open and a trickle of short ones never lets burrow have a quiet second,
# so memory goes back to the system only if burrow reuses what it freed. The later rounds
# must then cost what the early ones did.
#
#   client namespace                                   server namespace
#   resource_peer.py target on 127.0.0.1               wireguard-go 192.168.4.1/24
#        ^                                             resource_peer.py churn
#        '-- burrow 192.168.4.28 ~~~~~~ WireGuard ~~~~~~~~> 192.168.4.28:PORT
#
# Prints burrow's peak resident size during each round and its resident size after it,
# once every connection of the round has gone ("figure round_N_peak|round_N_rss KIB").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/resource_setting.sh"

rounds=8 per_round=2000
# What the eighth round may take, at its peak and after it, beyond the third.
slack_kib=$((16 * 1024))

# A first use of each path, so that what is made once (threads, pools) is made before the
# rounds.
peer echo $T "$tcp_port" $((1 << 20))
peer churn $T "$tcp_port" "$burrow_pid" $rounds $per_round
round() { awk -v name="round_$1_$2" '$2 == name {print $3}' "$out"; }
for what in peak rss; do
  third=$(round 3 $what) last=$(round $rounds $what)
  [ -n "$third" ] && [ -n "$last" ] || fail "no $what figures: $(cat "$out")"
  [ $((last - third)) -le $slack_kib ] ||
    fail "round $rounds: $what $last KiB, $((last - third)) KiB over round 3's $third KiB"
done
echo "ok: $rounds rounds of $per_round connections, the last within" \
  "$((slack_kib / 1024)) MiB of the third at its peak and after it" >&2
