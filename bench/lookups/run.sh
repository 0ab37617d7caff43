#!/usr/bin/env bash
# Times reading a settings hive of 20,000 and 40,000 keys (and as many values in one key) and
# collecting 20,000 and 40,000 transfer codes to mask, and prints the ratio of each pair (a cost
# linear in the count gives about 2).
# Usage: bench/lookups/run.sh [build folder]   (configured with -DPEROVEX_BENCH=ON and built there
# when missing). The machine should be otherwise idle.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench-lookups}
source "$root/bench/build-first.sh"
bench_build_first "$build" lookups_bench
bench=$build/bench/lookups/lookups_bench

printf '%-9s  %8s  %9s\n' what count seconds
for what in registry secrets; do
  small=$("$bench" "$what" 20000 | awk '{print $4}')
  large=$("$bench" "$what" 40000 | awk '{print $4}')
  printf '%-9s  %8d  %9s\n%-9s  %8d  %9s\n' "$what" 20000 "$small" "$what" 40000 "$large"
  awk -v a="$small" -v b="$large" -v w="$what" \
    'BEGIN { printf "%s 40,000 / 20,000: %.1fx (linear: 2x)\n", w, (a > 0 ? b / a : 0) }'
done
