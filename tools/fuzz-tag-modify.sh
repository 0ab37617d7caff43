#!/usr/bin/env bash
# Builds the libFuzzer target of the server's tag modifications applied to a downloaded file with
# clang (AddressSanitizer, coverage) and runs it for the given number of seconds (default 60). A
# file that no longer loads after the change is a finding.
#   tools/fuzz-tag-modify.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build tag-modify win32-common/transfer/blocks/fuzz tag_modify_fuzz "$@"

# Seeds (first byte: the file's transfer syntax): changes by number and by dictionary name, a
# private element with and without its creator, an unknown element, numbers, dates, a sequence, the
# pixel data, the file meta group, empty values and a name that is no tag.
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
def mods(*changes):
    return "<Modifications>" + "".join(
        "<Modification><Tag>%s</Tag><Value>%s</Value></Modification>" % c for c in changes) + "</Modifications>"
seeds = {
    "names": mods(("1048592", "NEW^NAME"), ("StudyDescription", "by name"), ("PatientID", "")),
    "private": mods(("593922", "CT99"), ("1118209", "no creator"), ("1087897", "dropped")),
    "numbers": mods(("Rows", "65535"), ("SliceThickness", "x"), ("InstanceNumber", "-1"), ("StudyDate", "2024")),
    "structure": mods(("ReferencedImageSequence", "a"), ("PixelData", "zz"), ("TransferSyntaxUID", "1.2"),
                      ("SOPInstanceUID", ""), ("NoSuchDictionaryName", "bogus")),
    "lower-case": "<modifications><modification><tag>1048592</tag><value>a\\b</value></modification>",
}
for i, (name, text) in enumerate(seeds.items()):
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(bytes([i % 4]) + text.encode())
PY

fuzz_run -max_len=4096
