#!/usr/bin/env bash
# Times the DICOMDIR writer on folders of 1,000 and 4,000 small images without a Patient ID (as
# anonymised studies often are: each patient known by its name alone) and with one, a patient for
# every SERIES_SIZE * 4 images (default 1: many patients), and prints the ratio of the two sizes
# (a cost linear in the images gives about 4).
# Usage: bench/dicomdir/run-without-ids.sh [build folder] [series size]   (configured with
# -DPEROVEX_BENCH=ON and built there when missing). The machine should be otherwise idle.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench-dicomdir}
size=${2:-1}
source "$root/bench/build-first.sh"
bench_build_first "$build" dicomdir_bench
bench=$build/bench/dicomdir/dicomdir_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/dicomdir-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

printf '%-12s  %8s  %10s\n' patients images seconds
for ids in noid id; do
  declare -A seconds=()
  for count in 1000 4000; do
    folder=$work/$ids-$count
    if [[ $ids == noid ]]; then "$bench" make "$count" "$folder" "$size" noid; else "$bench" make "$count" "$folder" "$size"; fi
    seconds[$count]=$("$bench" write "$folder" DICOMDIR 2>/dev/null | sed -n 's/^RESULT .* \([0-9.]*\) s$/\1/p')
    printf '%-12s  %8d  %10s\n' "$([[ $ids == noid ]] && echo 'without IDs' || echo 'with IDs')" "$count" "${seconds[$count]}"
    rm -rf "$folder"
  done
  awk -v a="${seconds[1000]}" -v b="${seconds[4000]}" \
    'BEGIN { printf "  4,000 / 1,000: %.1fx (linear: 4x)\n", (a > 0 ? b / a : 0) }'
done
