#!/usr/bin/env bash
# Builds the libFuzzer target of the conversion of element texts for showing (DicomTextToUtf8 and
# the ISO 2022 reader) with clang (AddressSanitizer, coverage) and runs it for the given number of
# seconds (default 60). A result that is not well-formed UTF-8 is a finding.
#   tools/fuzz-dicom-text.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build dicom-text win32-common/model/fuzz dicom_text_fuzz "$@"

# Seeds (first byte: the character set's place in the harness's table, or past it a value ending
# in a zero byte): Japanese names with kanji, kana and half-width katakana, Korean and Chinese
# names with their escapes, single-byte sets designated by escape, Latin-1 and UTF-8 names, and an
# escape the reader does not know.
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
seeds = {
    "latin1": b"\x02M\xfcller^J\xfcrgen",
    "utf8": b"\x0dM\xc3\xbcller^\xe5\xb1\xb1\xe7\x94\xb0",
    "utf8-broken": b"\x0d\xc3\x28\xed\xa0\x80\xf4\x90\x80\x80",
    "jis": b"\x12Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B",
    "katakana": b"\x13\xd4\xcf\xc0\xde^\xc0\xdb\xb3=\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J",
    "jisx0212": b"\x14\x1b$(D\x30\x21\x1b(B\\\x1b$B\x30\x21",
    "korean": b"\x15Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7",
    "chinese": b"\x16Zhang^XiaoDong=\x1b$)A\xd5\xc5^\x1b$)A\xd0\xa1\xb6\xab",
    "gb18030": b"\x0eWang^XiaoDong=\xcd\xf5^\xd0\xa1\xb6\xab\x81\x30\x81\x30",
    "unknown-escape": b"\x12\x1b$Zxx\x1b(\x1b",
    "single-byte-sets": b"\x1a\x1b-AM\xfcller^\x1b-F\xd0\xe1=\x1b$B;3ED\x1b(B\x1b-A\xe9",
    "own-value": b"\xffISO 2022 IR 13\\ISO 2022 IR 87\x00\x1b)I\xb1\x1b$B\x30\x21",
}
for name, data in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(data)
PY

fuzz_run -max_len=4096
