#!/usr/bin/env bash
# Times a server's tag modifications applied to the files of a block: lists of 1,000 and 4,000
# modifications on 10 files each, and prints the seconds a file and the ratio of the two (a cost
# linear in the list's length gives about 4).
# Usage: bench/modifications/run.sh [build folder]   (configured with -DPEROVEX_BENCH=ON and built
# there when missing). The machine should be otherwise idle.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench-modifications}
source "$root/bench/build-first.sh"
bench_build_first "$build" modifications_bench
bench=$build/bench/modifications/modifications_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/modifications-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

printf '%14s  %6s  %14s\n' modifications files 's a file'
declare -A perFile
for count in 1000 4000; do
  line=$("$bench" "$count" 10 "$work/n$count")
  perFile[$count]=$(awk '{print $5}' <<<"$line")
  printf '%14d  %6d  %14s\n' "$count" 10 "${perFile[$count]}"
done
awk -v a="${perFile[1000]}" -v b="${perFile[4000]}" \
  'BEGIN { printf "4,000 / 1,000: %.1fx (linear: 4x)\n", (a > 0 ? b / a : 0) }'
