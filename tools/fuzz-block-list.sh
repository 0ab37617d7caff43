#!/usr/bin/env bash
# Builds the libFuzzer target of the download's block list walk with clang (AddressSanitizer,
# integer overflow checks, coverage) and runs it for the given number of seconds (default 60).
#   tools/fuzz-block-list.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build block-list win32-common/transfer/download/fuzz block_list_fuzz "$@"

# Seeds: a list of both element forms and the attributes the walk reads, and the inputs that broke
# it once (a size of 2 TiB; a self-closing block before a paired one).
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
seeds = {
    "two-tib": '<block id="a" size="2199023255552"/>',
    "mixed-forms": '<block id="a" number="0" size="10" dlloc="x/y"/><block id="b" number="1" size="2048"></block>',
    "attributes": '<blocks><block id="B1" number="3" part="1" status="READY" size="1536" dlloc="ASKUSERsub/"'
                  ' name="n" url="https://h/dlres/C/2?resource=r.dat" keepFile="true"/>'
                  '<block id="B2" number="4" size="1" stinfo="--Holding--/a"></block></blocks>',
}
for name, text in seeds.items():
    with open(os.path.join(out, "seed-" + name), "w") as f:
        f.write(text)
PY

fuzz_run -max_len=4096
