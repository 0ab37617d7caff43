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
# the reader once: one element declaring 3.7 GB, a directory-record sequence that ends early,
# deflated unknown elements of undefined length, a meta group with an element of another group
# before its transfer syntax, a compressed stream that never ends, and a deflated data set whose
# transfer syntax goes on past a NUL (the reader's test file), a meta group whose transfer syntax
# declares 774 MB in a file of 3 KB; and files nested deep.
python3 - "$corpus" "$root/win32-common/model/tests/data/deflated-syntax-after-nul.dcm" \
  "$root/win32-common/model/tests/data/meta-value-past-the-end.dcm" <<'PY'
import os, shutil, struct, sys
out = sys.argv[1]
shutil.copy(sys.argv[2], os.path.join(out, "seed-deflated-syntax-after-nul"))
shutil.copy(sys.argv[3], os.path.join(out, "seed-meta-value-past-the-end"))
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

# Deflated data sets with an unknown element of undefined length, whose content is implicit:
# one holds an element declaring 3.7 GB below an item of defined length, one is sound.
import zlib
U = 0xFFFFFFFF
imp = lambda g, e, value, length=None: struct.pack("<HHI", g, e, len(value) if length is None else length) + value
item = lambda content: b"\xfe\xff\x00\xe0" + struct.pack("<I", U) + content + b"\xfe\xff\x0d\xe0\0\0\0\0"
sized = lambda content: b"\xfe\xff\x00\xe0" + struct.pack("<I", len(content)) + content
end = b"\xfe\xff\xdd\xe0\0\0\0\0"
uid = element(0x20, 0xD, b"UI", b"1.2.3.4\0")
unknown = {
    "huge": sized(imp(0x8, 0x1115, item(imp(0x8, 0x1150, b"\0" * 8, 3700000000)) + end, U)),
    "sound": item(imp(0x8, 0x1115, sized(imp(0x8, 0x1150, b"1.2\0")) + end, U)) + sized(imp(0x9, 0x1011, b"abcd")),
}
for name, items in unknown.items():
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = element(0x9, 0x1010, b"UN", items + end, U) + element(0x10, 0x10, b"PN", b"Doe^J ") + uid
    with open(os.path.join(out, "seed-deflated-unknown-" + name), "wb") as f:
        f.write(meta(b"1.2.840.10008.1.2.1.99\0") + packer.compress(data) + packer.flush())

# A meta group that holds an element of another group before its transfer syntax: the toolkit
# reads on to the syntax by the group's length, and the deflated data set declares 3.7 GB.
stray = element(0x8, 0x1, b"UI", b"") + element(2, 0x10, b"UI", b"1.2.840.10008.1.2.1.99\0")
packer = zlib.compressobj(9, zlib.DEFLATED, -15)
data = uid + element(0x7FE0, 0x10, b"OB", b"\0" * 16, 3700000000)
with open(os.path.join(out, "seed-meta-stray"), "wb") as f:
    f.write(b"\0" * 128 + b"DICM" + element(2, 0, b"UL", struct.pack("<I", len(stray))) + stray
            + packer.compress(data) + packer.flush())

# Names in ISO 2022 code extensions: Japanese (JIS X 0201, 0208, 0212) and Korean.
names = {
    "japanese": (b"ISO 2022 IR 13\\ISO 2022 IR 87\\ISO 2022 IR 159 ",
                 b"\xd4\xcf\xc0\xde^\xc0\xdb\xb3=\x1b$B;3ED\x1b(J^\x1b$(D0!\x1b(J=\x1b$B$d$^$@\x1b(J "),
    "korean": (b"\\ISO 2022 IR 149", b"Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7"),
}
for name, (charset, text) in names.items():
    with open(os.path.join(out, "seed-iso2022-" + name), "wb") as f:
        f.write(meta() + element(0x8, 0x5, b"CS", charset) + element(0x10, 0x10, b"PN", text) + uid)

# A deflated data set whose compressed stream is flushed but never ended.
packer = zlib.compressobj(9, zlib.DEFLATED, -15)
with open(os.path.join(out, "seed-cut-short"), "wb") as f:
    f.write(meta(b"1.2.840.10008.1.2.1.99\0") + packer.compress(uid + element(0x10, 0x10, b"PN", b"Doe^J "))
            + packer.flush(zlib.Z_SYNC_FLUSH))
PY

# Damaged directory records the toolkit throws at, in the data set and in the meta group.
fuzz_seed_damaged_records

# Files nested about the depth limit and far beyond it, in each encoding.
python3 "$root/tools/fuzz-nested-seeds.py" "$corpus"

# Inputs up to 1 MB: a file nested some thousands of levels deep is a few hundred KB.
fuzz_run -max_len=1048576 -malloc_limit_mb=64
