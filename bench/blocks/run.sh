#!/usr/bin/env bash
# Runs each block format operation side by side with its everyday peer on the same bytes and
# prints both throughputs and their ratio:
#   ZlibEngine::Compress  vs  gzip -6     on 256 MB of DICOM pixel data   (goal: ratio >= 0.9)
#   ComputeFileMD5        vs  md5sum      on a 1 GB file                  (goal: ratio >= 0.9)
#   DownloadParser::Parse vs  cp          on a 1 GB download block        (goal: ratio >= 0.5)
# Usage: bench/blocks/run.sh [build folder]   (configured with -DPEROVEX_BENCH=ON and built here
# when missing). Each side runs three times after a warm-up; the best run counts.
set -euo pipefail
py=/usr/bin/python3
[[ -x $py ]] || py=python3

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench-blocks}
source "$root/bench/build-first.sh"
bench_build_first "$build" blocks_bench
bench=$build/bench/blocks/blocks_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/blocks-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Best wall time of three runs of a command (after one warm-up run), in seconds.
best_of() {
  "$@" >/dev/null 2>&1
  local best=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    best=$("$py" -c "import sys; t=$t1-$t0; b='$best'; print(t if not b or t<float(b) else b)")
  done
  echo "$best"
}

report() { # name bytes ours peer goal
  "$py" - "$@" <<'PY'
import sys
name, size, ours, peer, goal = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
a, b = size / ours / 1e6, size / peer / 1e6
print(f"{name:<40} ours {a:8.1f} MB/s   peer {b:8.1f} MB/s   ratio {a/b:5.2f}   goal {goal:.1f}  {'ok' if a/b >= goal else 'BELOW'}")
PY
}

# 256 MB of pixel data from the DICOM samples: every pass over the images shifts the pixel values
# a little, so the stream is not one image repeated.
"$py" - "$work/pixels.raw" <<'PY'
import os, sys, pydicom
folder = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
names = ["CT_small.dcm", "MR_small.dcm", "rtdose.dcm", "liver_1frame.dcm", "SC_rgb_small_odd.dcm"]
images = [bytes(pydicom.dcmread(os.path.join(folder, n)).PixelData) for n in names]
target = 256 * 1024 * 1024
written, k = 0, 0
with open(sys.argv[1], "wb") as f:
    while written < target:
        for image in images:
            # Shift the low byte of every 16-bit value a little on each pass.
            data = bytearray(image)
            table = bytes((b + k % 7) % 256 for b in range(256))
            data[0::2] = bytes(data[0::2]).translate(table)
            piece = bytes(data[: target - written])
            f.write(piece)
            written += len(piece)
            if written >= target:
                break
        k += 1
PY
size=$(stat -c %s "$work/pixels.raw")
ours=$(best_of "$bench" zlib "$work/pixels.raw" "$work/pixels.z")
peer=$(best_of sh -c "gzip -6 -c '$work/pixels.raw' > '$work/pixels.gz'")
report "ZlibEngine::Compress vs gzip -6" "$size" "$ours" "$peer" 0.9
rm -f "$work/pixels.raw" "$work/pixels.z" "$work/pixels.gz"

head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/one-gb"
size=$(stat -c %s "$work/one-gb")
ours=$(best_of "$bench" md5 "$work/one-gb")
peer=$(best_of md5sum "$work/one-gb")
report "ComputeFileMD5 vs md5sum" "$size" "$ours" "$peer" 0.9

# A 1 GB standard-layout block: 128 items of 8 MB each, cut from the same random bytes.
"$py" - "$work/one-gb" "$work/block.dat" <<'PY'
import hashlib, sys
item = 8 * 1024 * 1024
with open(sys.argv[1], "rb") as src, open(sys.argv[2], "wb") as out:
    for i in range(128):
        data = src.read(item)
        out.write(b"%016d" % len(data) + hashlib.md5(data).hexdigest().encode() + b"\x00" + data)
    out.write(b"0" * 16 + b"ENDENDENDENDENDENDENDENDENDEND!!")
PY
rm -f "$work/one-gb"
size=$(stat -c %s "$work/block.dat")
ours=$(best_of sh -c "rm -rf '$work/out' && mkdir '$work/out' && '$bench' parse '$work/block.dat' '$work/out'")
peer=$(best_of sh -c "rm -rf '$work/out' && mkdir '$work/out' && cp '$work/block.dat' '$work/out/copy'")
report "DownloadParser::Parse vs cp" "$size" "$ours" "$peer" 0.5
