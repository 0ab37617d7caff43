#!/usr/bin/env bash
# Times the DICOMDIR writer on folders of 1,000, 10,000 and 50,000 small images in series of 100,
# and of 10,000 and 50,000 in series of 2,500 as a large CT series has them (goal: 10,000 in under
# 3 s, 50,000 in under 5 times that), and checks with dcmdump that it writes the same DICOMDIR as
# DCMTK's own interface (which takes minutes at 10,000; --no-reference skips it).
# Usage: bench/dicomdir/run.sh [build folder] [--no-reference]   (configured with
# -DPEROVEX_BENCH=ON and built there when missing). The machine should be otherwise idle.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-bench-dicomdir
reference=yes
for arg in "$@"; do
  case $arg in
    --no-reference) reference=no ;;
    *) build=$arg ;;
  esac
done
source "$root/bench/build-first.sh"
bench_build_first "$build" dicomdir_bench
bench=$build/bench/dicomdir/dicomdir_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/dicomdir-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The dcmdump of a DICOMDIR without its own instance UID, the group length holding it and the
# record offsets, which differ between two writes of the same records.
records() {
  dcmdump +L "$1" 2>&1 | grep -Ev '\((0002,0000|0002,0003|0004,1200|0004,1202|0004,1400|0004,1420)\)' |
    sed -E 's/offset=\$[0-9]+//'
}

printf '%8s  %7s  %10s\n' images series seconds
# images, images a series, whether to compare with DCMTK's own interface
while read -r count size compare; do
  folder=n$count-s$size
  "$bench" make "$count" "$folder" "$size"
  seconds=$("$bench" write "$folder" DICOMDIR 2>/dev/null | sed -n 's/^RESULT .* \([0-9.]*\) s$/\1/p')
  printf '%8d  %7d  %10s\n' "$count" "$size" "$seconds"
  if [[ $reference == yes && $compare == yes ]]; then
    ref=$("$bench" reference "$folder" REFERENCE 2>/dev/null | sed -n 's/^RESULT .* \([0-9.]*\) s$/\1/p')
    if cmp -s <(records "$folder/DICOMDIR") <(records "$folder/REFERENCE"); then
      printf '%8s  %7s  %10s  DCMTK alone, same DICOMDIR\n' "" "" "$ref"
    else
      printf '%8s  %7s  %10s  DCMTK alone: THE DICOMDIRS DIFFER\n' "" "" "$ref"
      exit 1
    fi
  fi
  rm -rf "$folder"
done <<'LAYOUTS'
1000 100 yes
10000 100 yes
50000 100 no
10000 2500 yes
50000 2500 no
LAYOUTS
