#!/usr/bin/env bash
# Builds the libFuzzer target of zlib blocks made and read whole with clang (fuzzer + address
# sanitizers), outside the normal build, and runs it for the given number of seconds (default 60):
# a block inflated whole must get zlib's verdict and bytes, and one compressed whole must read back
# through zlib as it was.
#   tools/fuzz-block-inflate.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build block-inflate win32-common/transfer/blocks/fuzz block_inflate_fuzz "$@"

# Seeds: zlib streams of text and of 16-bit samples at the stored, fastest and best levels, one
# with bytes after its end, one that inflates beyond what is held whole, and a cut one.
python3 - "$corpus" <<'PY'
import os, struct, sys, zlib
out = sys.argv[1]
text = b"DICOM pixel row " * 64
samples = b"".join(struct.pack("<H", 1000 + (i * 7) % 300 + (i * 13) % 5) for i in range(4096))
seeds = {
    "stored": zlib.compress(text, 0),
    "fast": zlib.compress(samples, 1),
    "best": zlib.compress(samples, 9),
    "trailing": zlib.compress(text, 6) + b"after the end",
    "large": zlib.compress(bytes(200000), 9),
    "cut": zlib.compress(samples, 6)[:300],
    "empty-stream": zlib.compress(b""),
}
for name, data in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(data)
PY

fuzz_run -max_len=65536 -timeout=10
