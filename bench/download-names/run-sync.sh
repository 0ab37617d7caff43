#!/usr/bin/env bash
# What making a download durable costs: each file synced before it takes its name and each folder
# once before the transfer is completed. The download bench's unnamed case (files of a real image's
# size, all into one folder) runs in a build of the current source and in one of the commit before
# the syncs came (d43d7e5^, with the current bench source), alternately, and the median times are
# set side by side. The folder is on the file system of $TMPDIR: give it one on a real disk (on
# tmpfs a sync costs nothing).
# Usage: bench/download-names/run-sync.sh [count] [item size] [runs]
#   (defaults 2000 files of 256 KB, 5 runs; the builds are made in build-bench-download-names and
#   build-bench-download-names-unsynced beside the source when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
count=${1:-2000}
size=${2:-262144}
runs=${3:-5}
source "$root/bench/build-first.sh"
after=$root/build-bench-download-names
before=$root/build-bench-download-names-unsynced
bench_build_first "$after" download_names_bench
if [[ ! -x $before/bench/download-names/download_names_bench ]]; then
  source=$before-source
  rm -rf "$source" && mkdir -p "$source"
  git -C "$root" archive d43d7e5^ | tar -x -C "$source"
  rm -rf "$source/bench/download-names" && cp -r "$root/bench/download-names" "$source/bench/"
  echo "bench: building the unsynced download_names_bench in $before first" >&2
  cmake -S "$source" -B "$before" -DCMAKE_BUILD_TYPE=Release -DPEROVEX_BENCH=ON -DPEROVEX_TESTS=OFF >&2
  cmake --build "$before" --target download_names_bench -j "${BENCH_JOBS:-3}" >&2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/download-sync-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

seconds() { # build
  rm -rf "$work/run" && mkdir "$work/run"
  sync
  "$1/bench/download-names/download_names_bench" unnamed "$count" "$work/run" "$size" | awk '{print $3}'
}
synced=() unsynced=()
for ((run = 0; run < runs; ++run)); do
  unsynced+=("$(seconds "$before")")
  synced+=("$(seconds "$after")")
done
python3 - "$count" "$size" "${unsynced[*]}" "${synced[*]}" <<'PY'
import statistics, sys
count, size = int(sys.argv[1]), int(sys.argv[2])
before = [float(x) for x in sys.argv[3].split()]
after = [float(x) for x in sys.argv[4].split()]
mb = count * size / 1e6
b, a = statistics.median(before), statistics.median(after)
print(f"{count} files of {size // 1024} KB ({mb:.0f} MB) into one folder, median of {len(before)} runs")
print(f"  without syncs: {b:7.3f} s  {mb / b:7.1f} MB/s   runs {' '.join(f'{x:.3f}' for x in before)}")
print(f"  with syncs:    {a:7.3f} s  {mb / a:7.1f} MB/s   runs {' '.join(f'{x:.3f}' for x in after)}")
print(f"  ratio {a / b:.2f}; {1000 * (a - b) / count:.2f} ms more per file")
PY
