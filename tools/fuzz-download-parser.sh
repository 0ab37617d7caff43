#!/usr/bin/env bash
# Builds the download block parser's libFuzzer target with clang (fuzzer + address sanitizers),
# outside the normal build, and runs it for the given number of seconds (default 60).
#   tools/fuzz-download-parser.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build download-parser win32-common/transfer/blocks/fuzz download_parser_fuzz "$@"

# Seeds: a few well-formed blocks of both layouts, and one fetched again.
python3 - "$corpus" <<'PY'
import hashlib, os, sys
out = sys.argv[1]
def std_item(data, meta=b""):
    head = b"%016d" % len(data) + hashlib.md5(data).hexdigest().encode()
    if meta:
        return head + b"\x01" + b"%04d" % len(meta) + meta + data
    return head + b"\x00" + data
end = b"0" * 16 + b"ENDENDENDENDENDENDENDENDENDEND!!"
def study_item(name, data):
    return b"%016d%03d" % (len(data), len(name)) + name + data
seeds = {
    "standard": b"\x00" + std_item(b"first") + std_item(b"second" * 20) + end,
    "standard-alt": b"\x02" + std_item(b"x") + end,
    "meta": b"\x00" + std_item(b"A", b"<meta><fileName>sub/a.dcm</fileName></meta>")
            + std_item(b"B", b"<meta><fileName>sub\\b.dcm</fileName><offset>3</offset></meta>") + end,
    "study": b"\x01" + study_item(b"x\\y.dcm", b"data") + study_item(b"z.dcm", b"") + b"ENDENDENDENDENDE",
    "study-alt": b"\x03" + study_item(b"a", b"1") + b"ENDENDENDENDENDE",
    # Shared record of split files, the block fetched again for a file it leaves damaged (its part
    # at offset 0 missing), beside a whole file the server names as a temporary would be named.
    "refetch": b"\x0c" + std_item(b"B", b"<meta><fileName>sub\\b.dcm</fileName><offset>3</offset></meta>")
               + std_item(b"C", b"<meta><fileName>.pvx-a.dcm</fileName></meta>") + end,
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY

fuzz_run -max_len=4096 -timeout=10
