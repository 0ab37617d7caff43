#!/usr/bin/env bash
# The processor time of an arrived download block checked and unpacked (blocks_bench fetched: each
# item's MD5 against its data, the files written), set beside its peers on the same bytes in one
# run: md5sum (one MD5 pass over the block) and cp (one copy of it). Prints each side's CPU seconds
# (user + system, best of three after a warm-up) and the agent's cost above a copy in MD5 passes:
# (fetched - cp) / md5sum (goal: at most 2).
# Usage: bench/blocks/run-checked.sh [build folder] [size in MB, default 512] [before build folder]
# A "before" build folder (a blocks_bench of an older tree with the same "fetched" operation) adds
# its line to the table.
set -euo pipefail
py=/usr/bin/python3
[[ -x $py ]] || py=python3

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench-blocks}
size_mb=${2:-512}
before=${3:-}
if [[ ! -x $build/bench/blocks/blocks_bench ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPEROVEX_BENCH=ON -DPEROVEX_TESTS=OFF >/dev/null
  cmake --build "$build" --target blocks_bench -j "${BENCH_JOBS:-3}" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/blocks-checked-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A standard-layout block of 8 MB items cut from random bytes, each with its MD5.
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$work/random"
"$py" - "$work/random" "$work/block.dat" <<'PY'
import hashlib, sys
item = 8 * 1024 * 1024
with open(sys.argv[1], "rb") as src, open(sys.argv[2], "wb") as out:
    while data := src.read(item):
        out.write(b"%016d" % len(data) + hashlib.md5(data).hexdigest().encode() + b"\x00" + data)
    out.write(b"0" * 16 + b"ENDENDENDENDENDENDENDENDENDEND!!")
PY
rm -f "$work/random"

"$py" - "$work" "$build/bench/blocks/blocks_bench" "$before" <<'PY'
import os, resource, shutil, subprocess, sys
work, bench, before = sys.argv[1], sys.argv[2], sys.argv[3]
block = os.path.join(work, "block.dat")
out = os.path.join(work, "out")

def cpu(command):
    """Best user + system seconds of three runs after a warm-up; the output folder made anew."""
    best = None
    for run in range(4):
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        start = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = resource.getrusage(resource.RUSAGE_CHILDREN)
        seconds = (end.ru_utime - start.ru_utime) + (end.ru_stime - start.ru_stime)
        if run > 0 and (best is None or seconds < best):
            best = seconds
    return best

md5 = cpu(["md5sum", block])
copy = cpu(["cp", block, os.path.join(out, "copy")])
rows = [("fetched (this tree)", cpu([bench, "fetched", block, out]))]
if before:
    rows.append(("fetched (before)", cpu([os.path.join(before, "bench/blocks/blocks_bench"), "fetched", block, out])))
size = os.path.getsize(block) / 1e6
print(f"{size:.0f} MB block; md5sum {md5:.2f} s CPU, cp {copy:.2f} s CPU")
for name, seconds in rows:
    passes = (seconds - copy) / md5
    print(f"{name:<22} {seconds:6.2f} s CPU   above a copy: {passes:4.2f} MD5 passes   goal <= 2  "
          f"{'ok' if passes <= 2 else 'ABOVE'}")
PY
