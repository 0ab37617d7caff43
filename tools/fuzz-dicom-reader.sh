#!/usr/bin/env bash
# Builds the libFuzzer target of the DICOM reader's judgement of a file ("is this DICOM?" and the
# elements the finder reads) with clang (AddressSanitizer, coverage) and runs it for the given
# number of seconds (default 60), with a malloc limit far below what a file can declare.
#   tools/fuzz-dicom-reader.sh [seconds] [jobs]
# Build folder: $FUZZ_BUILD_DIR (default build-fuzz-dicom-reader in the repository); the corpus
# grows in <build>/corpus, and crashing inputs land in <build>/findings. Exits non-zero on a finding.
set -euo pipefail

seconds=${1:-60}
jobs=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz-dicom-reader}

CC=clang CXX=clang++ cmake -S "$root/win32-common/model/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target dicom_reader_fuzz -j"${BUILD_JOBS:-3}"

corpus=$build/corpus
findings=$build/findings
scratch=$build/scratch
mkdir -p "$corpus" "$findings" "$scratch"

# Seeds: small pydicom samples of several transfer syntaxes, a DICOMDIR, and the files that broke
# the reader once: one element declaring 3.7 GB, and a directory-record sequence that ends early.
python3 - "$corpus" <<'PY'
import os, shutil, struct, sys
out = sys.argv[1]
samples = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
for name in ("CT_small.dcm", "MR_small_implicit.dcm", "MR_small_bigendian.dcm", "rtplan.dcm",
             "no_meta.dcm", "ExplVR_BigEnd.dcm"):
    path = os.path.join(samples, name)
    if os.path.exists(path) and os.path.getsize(path) <= 65536:
        shutil.copy(path, os.path.join(out, "seed-" + name))
dicomdir = os.path.join(samples, "dicomdirtests", "DICOMDIR")
if os.path.exists(dicomdir):
    shutil.copy(dicomdir, os.path.join(out, "seed-DICOMDIR"))

def element(group, elem, vr, value, length=None):
    length = len(value) if length is None else length
    if vr in (b"OB", b"OW", b"SQ", b"UN", b"UT"):
        return struct.pack("<HH", group, elem) + vr + b"\0\0" + struct.pack("<I", length) + value
    return struct.pack("<HH", group, elem) + vr + struct.pack("<H", length) + value

def meta(syntax=b"1.2.840.10008.1.2.1\0"):
    body = element(2, 0x10, b"UI", syntax)
    return b"\0" * 128 + b"DICM" + element(2, 0, b"UL", struct.pack("<I", len(body))) + body

with open(os.path.join(out, "seed-huge-length"), "wb") as f:
    f.write(meta() + element(0x10, 0x10, b"PN", b"Doe^J\0") + element(0x7FE0, 0x10, b"OB", b"\0" * 16, 3700000000))
records = element(0x4, 0x1220, b"SQ", b"\xfe\xff\x00\xe0" + struct.pack("<I", 0xFFFFFFFF)
                  + element(0x4, 0x1430, b"CS", b"PATIENT ") + b"\xfe\xff\x00\xe0", 0xFFFFFFFF)
with open(os.path.join(out, "seed-short-records"), "wb") as f:
    f.write(meta() + records)
PY

parallel=()
if ((jobs > 1)); then parallel=(-jobs="$jobs" -workers="$jobs"); fi
rm -f "$scratch"/fuzz-*.log
cd "$scratch"
set +e
TMPDIR=$scratch "$build/dicom_reader_fuzz" "$corpus" -max_total_time="$seconds" "${parallel[@]}" \
    -close_fd_mask=1 -max_len=65536 -rss_limit_mb=2048 -malloc_limit_mb=64 -artifact_prefix="$findings/" \
    -print_final_stats=1 >"$build/fuzz.log" 2>&1
rc=$?
set -e
grep -h -E 'DONE|Done|stat::|ERROR|SUMMARY' "$build/fuzz.log" "$scratch"/fuzz-*.log 2>/dev/null | tail -n 12 || true
if ((rc != 0)); then
    echo "fuzz-dicom-reader: finding(s) in $findings (log: $build/fuzz.log)" >&2
    exit "$rc"
fi
echo "fuzz-dicom-reader: ran ${seconds}s without a finding"
