#!/usr/bin/env bash
# Builds the libFuzzer target that holds the guard of outside DICOM files against the toolkit's own
# load (on a stack large enough for any nesting): a file the guard passes loads no deeper than it
# allows, in bounded time and memory; a file it refuses as too deep the toolkit reads as deep. Runs
# it for the given number of seconds (default 60).
#   tools/fuzz-dicom-guard.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build dicom-guard win32-common/model/fuzz dicom_guard_fuzz "$@"

# Seeds: small pydicom samples of several transfer syntaxes; files nested about the depth limit and
# far beyond it, in each encoding and behind each way of reading a value the toolkit has; a file
# of 40,080 private creators, each with its element (a minute of the toolkit's time); and a
# deflated file of 261 KB whose stream holds a value of 256 MB.
python3 - "$corpus" <<'PY'
import os, shutil, struct, sys, zlib
out = sys.argv[1]
samples = "/usr/lib/python3/dist-packages/pydicom/data/test_files"
for name in ("CT_small.dcm", "MR_small_implicit.dcm", "MR_small_bigendian.dcm", "rtplan.dcm",
             "no_meta.dcm", "ExplVR_BigEnd.dcm"):
    path = os.path.join(samples, name)
    if os.path.exists(path) and os.path.getsize(path) <= 65536:
        shutil.copy(path, os.path.join(out, "seed-" + name))

def meta(syntax):
    body = struct.pack("<HH", 2, 0x10) + b"UI" + struct.pack("<H", len(syntax)) + syntax
    return b"\0" * 128 + b"DICM" + struct.pack("<HH", 2, 0) + b"UL" + struct.pack("<HI", 4, len(body)) + body

implicit = lambda g, e, value: struct.pack("<HHI", g, e, len(value)) + value
creators = implicit(0x20, 0xD, b"1.2.3.4\0")
for first in range(0, 40080, 240):
    group, count = 0x31 + 2 * (first // 240), min(240, 40080 - first)
    creators += b"".join(implicit(group, block, b"C%03X" % block) for block in range(0x10, 0x10 + count))
    creators += b"".join(implicit(group, (block << 8) | 1, b"ab") for block in range(0x10, 0x10 + count))
with open(os.path.join(out, "seed-private-creators"), "wb") as f:
    f.write(meta(b"1.2.840.10008.1.2\0") + creators)

packer = zlib.compressobj(9, zlib.DEFLATED, -15)
size = 256 << 20
head = struct.pack("<HH", 0x20, 0xD) + b"UI" + struct.pack("<H", 8) + b"1.2.3.4\0"
head += struct.pack("<HH", 0x7FE0, 0x10) + b"OB\0\0" + struct.pack("<I", size)
stream = packer.compress(head) + b"".join(packer.compress(bytes(1 << 20)) for _ in range(size >> 20))
with open(os.path.join(out, "seed-inflates"), "wb") as f:
    f.write(meta(b"1.2.840.10008.1.2.1.99\0") + stream + packer.flush())
PY
python3 "$root/tools/fuzz-nested-seeds.py" "$corpus"

# Inputs up to 1 MB: a file nested some thousands of levels deep is a few hundred KB. A file the
# guard passes may hold a deflated value as large as a real image (200 times the input at most):
# the malloc limit is just above that.
fuzz_run -max_len=1048576 -malloc_limit_mb=220 -timeout=120
