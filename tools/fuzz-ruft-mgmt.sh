#!/usr/bin/env bash
# Builds the libFuzzer target of the RUFT management-protocol readers with clang (AddressSanitizer,
# coverage) and runs it for the given number of seconds (default 60).
#   tools/fuzz-ruft-mgmt.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build ruft-mgmt win32-common/ruft/manager/fuzz ruft_mgmt_fuzz "$@"

# Seeds: what tvcp sends in a session, with both line ends, in pieces of 1 and of 64 bytes.
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
session = ("RUFTMGR 2\r\nType: INIT\r\nUserStr: 0b1c\r\n\r\n"
           "RUFTMGR 2\nType: SESSION\nSessionId: 7\nUser: u\nHost: h\nDirection: Send\nRate: 100\n\n"
           "RUFTMGR 1\nType: STATS\nFile: /a\nSize: 10\nWritten: 5\nBlockInfo: 1/2/3\n\n"
           "RUFTMGR\nType: STOP\nFile: /a\nWritten: 10\n\nRUFTMGR 2\nType: DONE\n\n").encode()
for piece in (0, 63):
    with open(os.path.join(out, "seed-session-%d" % piece), "wb") as f:
        f.write(bytes([piece]) + session)
PY

fuzz_run -max_len=32768
