#!/usr/bin/env bash
# Builds the libFuzzer target of the page's input to the control (SessionDataX, Tags, OverwriteTags,
# ProxyHost, PreloadData; one per line of an input) with clang (AddressSanitizer, coverage) and runs
# it for the given number of seconds (default 60), with inputs up to 256 KB.
#   tools/fuzz-control-page.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build control-page control/halvyn/fuzz control_page_fuzz "$@"

# Seeds: a page of every field, one with fields missing and markup inside, a proxy of each form,
# and tag lists of numbers, names and blanks.
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
seeds = {
    "full": "pvx.test|443|alice|ACCESS-CODE-123|DL\n1048592, 2097165 ,StudyDescription\n1048592\n"
            "PROXY proxy.test:3128\n<DirectoryList><Entry>/data/study one</Entry></DirectoryList>",
    "short": "pvx.test|443\n,,\n \n[::1]:8080\n<DirectoryList></DirectoryList><Entry>x</Entry>",
    "odd": "|||||\n99999999999999999999,-1,0x10\n4294967295\nhost:0\n</DirectoryList><DirectoryList><Entry></Entry>",
    "nested": "a|b|c|d|UL\n" + ",".join(["1048592"] * 200) + "\n\nPROXY \n" + "<a>" * 500 + "</a>" * 500,
}
for name, text in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(text.encode())
PY

fuzz_run -max_len=262144
