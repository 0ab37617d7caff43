#!/usr/bin/env bash
# Builds the libFuzzer target of the DICOM reader's judgement of a file ("is this DICOM?" and the
# elements the finder reads) with clang (AddressSanitizer, coverage) and runs it for the given
# number of seconds (default 60), with a malloc limit far below what a file can declare.
#   tools/fuzz-dicom-reader.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build dicom-reader win32-common/model/fuzz dicom_reader_fuzz "$@"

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

fuzz_run -max_len=65536 -malloc_limit_mb=64
