#!/usr/bin/env bash
# Builds the libFuzzer target of the download's block list walk with clang (AddressSanitizer,
# integer overflow checks, coverage) and runs it for the given number of seconds (default 60).
#   tools/fuzz-block-list.sh [seconds] [jobs]
# Build folder: $FUZZ_BUILD_DIR (default build-fuzz-block-list in the repository); the corpus grows
# in <build>/corpus, and crashing inputs land in <build>/findings. Exits non-zero on a finding.
set -euo pipefail

seconds=${1:-60}
jobs=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz-block-list}

CC=clang CXX=clang++ cmake -S "$root/win32-common/transfer/download/fuzz" -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target block_list_fuzz -j"${BUILD_JOBS:-3}"

corpus=$build/corpus
findings=$build/findings
scratch=$build/scratch
mkdir -p "$corpus" "$findings" "$scratch"

# Seeds: a list of both element forms and the attributes the walk reads, and the inputs that broke
# it once (a size of 2 TiB; a self-closing block before a paired one).
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
seeds = {
    "two-tib": '<block id="a" size="2199023255552"/>',
    "mixed-forms": '<block id="a" number="0" size="10" dlloc="x/y"/><block id="b" number="1" size="2048"></block>',
    "attributes": '<blocks><block id="B1" number="3" part="1" status="READY" size="1536" dlloc="ASKUSERsub/"'
                  ' name="n" url="https://h/dlres/C/2?resource=r.dat" keepFile="true"/>'
                  '<block id="B2" number="4" size="1" stinfo="--Holding--/a"></block></blocks>',
}
for name, text in seeds.items():
    with open(os.path.join(out, "seed-" + name), "w") as f:
        f.write(text)
PY

parallel=()
if ((jobs > 1)); then parallel=(-jobs="$jobs" -workers="$jobs"); fi
rm -f "$scratch"/fuzz-*.log
cd "$scratch"
set +e
TMPDIR=$scratch "$build/block_list_fuzz" "$corpus" -max_total_time="$seconds" "${parallel[@]}" \
    -close_fd_mask=1 -max_len=4096 -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 \
    >"$build/fuzz.log" 2>&1
rc=$?
set -e
grep -h -E 'DONE|Done|stat::|ERROR|SUMMARY' "$build/fuzz.log" "$scratch"/fuzz-*.log 2>/dev/null | tail -n 12 || true
if ((rc != 0)); then
    echo "fuzz-block-list: finding(s) in $findings (log: $build/fuzz.log)" >&2
    exit "$rc"
fi
echo "fuzz-block-list: ran ${seconds}s without a finding"
