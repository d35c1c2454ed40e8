#!/usr/bin/env bash
# Throughput of one bulk TCP stream from the Linux kernel to our stack, and from the Linux
# kernel to a second Linux kernel, through the same userspace impaired wire, path by path,
# in one run; prints a table with the ratio. A second table has our stack sending instead
# (timed by the receiving kernel, as is its Linux reference). Needs root and /dev/net/tun
# (exit 77 without).
#
#   Linux -> stack:  netns A (192.168.4.1) -- TUN -- wire -- Stack (192.168.4.28)
#   Linux -> Linux:  netns A (192.168.4.1) -- TUN -- wire -- TUN -- netns B (192.168.4.28)
#
# The wire impairs both directions alike (its own seed each way). Delays are one-way, so
# "20 ms" is a round trip of 40 ms. The kernels' sockets use CUBIC, as our stack does
# (LINUX_CC=bbr, say, for another). CUBIC's slow-start exit makes single runs vary by a
# third, so each figure is the median of REPEAT runs. Env: BURROW_BUILD (default
# build/bench), SECONDS_EACH, REPEAT, LINUX_CC.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
# The tool is built with the benchmarks; a build without them gets the bench preset's.
tool=${BURROW_BUILD:-$source_dir/build/bench}/bench/impaired_path
seconds=${SECONDS_EACH:-5}
repeat=${REPEAT:-3}
linux_cc=${LINUX_CC:-cubic}

if [[ $(id -u) -ne 0 || ! -c /dev/net/tun ]]; then
  echo "skipped: needs root and /dev/net/tun" >&2
  exit 77
fi
if [[ ! -x $tool ]]; then
  tool=$source_dir/build/bench/bench/impaired_path
  (cd "$source_dir" && cmake --preset bench >/dev/null &&
    cmake --build --preset bench --target impaired_path >/dev/null)
fi

cases=(
  "clean|"
  "20 ms delay|--delay-ms 20"
  "20 ms + 0.1 % loss|--delay-ms 20 --loss 0.001"
  "20 ms + 1 % loss|--delay-ms 20 --loss 0.01"
  "2 % reordering|--reorder 0.02"
  "20 ms + 2 % reordering|--delay-ms 20 --reorder 0.02"
)

once() {  # peer, direction, flags: prints Mbit/s or "failed"
  local out
  # shellcheck disable=SC2086
  if out=$("$tool" --peer "$1" --direction "$2" --seconds "$seconds" \
    --linux-cc "$linux_cc" $3 2>/dev/null); then
    echo "${out#Mbit/s }"
  else
    echo failed
  fi
}

measure() {  # peer, direction, flags: the median of $repeat runs, or "failed"
  local runs=() i
  for ((i = 0; i < repeat; i++)); do runs+=("$(once "$@")"); done
  printf '%s\n' "${runs[@]}" | sort -g | awk '{ v[NR] = $1 } END {
    m = v[int((NR + 1) / 2)]; print (m + 0 > 0 ? m : "failed") }'
}

table() {  # direction, the column titles of the Linux and of the stack path
  printf '%-24s %16s %16s %7s\n' "path" "$2" "$3" "ratio"
  printf '%-24s %16s %16s %7s\n' "" "Mbit/s" "Mbit/s" ""
  for c in "${cases[@]}"; do
    name=${c%%|*}
    flags=${c#*|}
    linux=$(measure linux "$1" "$flags")
    stack=$(measure stack "$1" "$flags")
    ratio=$(awk -v l="$linux" -v s="$stack" \
      'BEGIN { if (l + 0 > 0 && s + 0 > 0) printf "%.2f", s / l; else print "-" }')
    printf '%-24s %16s %16s %7s\n' "$name" "$linux" "$stack" "$ratio"
  done
}

echo "One stream, median of $repeat runs of ${seconds} s, Linux on $linux_cc; delays are one-way."
table to-peer "Linux->Linux" "Linux->stack"
echo
table from-peer "Linux->Linux" "stack->Linux"
