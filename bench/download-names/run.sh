#!/usr/bin/env bash
# The download parser's bookkeeping at two sizes of a download: unnamed items (each block numbers
# its items from 0, all blocks share the folder) and the parts of one split file. Each case runs at
# a size and at twice that size; a cost linear in the size gives a ratio of times near 2 (the ratio
# of the sizes), one that grows with the square near 4.
# Usage: bench/download-names/run.sh [build folder] [unnamed size] [parts size]
#   (configured with -DPEROVEX_BENCH=ON and built there when missing; sizes default 4000 and 10000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench-download-names}
unnamed=${2:-4000}
parts=${3:-10000}
source "$root/bench/build-first.sh"
bench_build_first "$build" download_names_bench
bench=$build/bench/download-names/download_names_bench
work=$(mktemp -d "${TMPDIR:-/tmp}/download-names-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

seconds() { # case count
  rm -rf "$work/run" && mkdir "$work/run"
  "$bench" "$1" "$2" "$work/run" | awk '{print $3}'
}
for spec in "unnamed $unnamed" "parts $parts"; do
  set -- $spec
  small=$(seconds "$1" "$2")
  large=$(seconds "$1" $(($2 * 2)))
  python3 -c "import sys; c,n,a,b=sys.argv[1],int(sys.argv[2]),float(sys.argv[3]),float(sys.argv[4]); print(f'{c:<8} {n:>6}: {a:7.3f} s   {2*n:>6}: {b:7.3f} s   ratio {b/max(a,1e-9):5.2f} (linear: 2)')" "$1" "$2" "$small" "$large"
done
