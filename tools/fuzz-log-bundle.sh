#!/usr/bin/env bash
# Builds the libFuzzer target of the log bundle's masking with clang (AddressSanitizer, coverage)
# and runs it for the given number of seconds (default 60).
#   tools/fuzz-log-bundle.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build log-bundle win32-common/transfer/logbundle/fuzz log_bundle_fuzz "$@"

# Seeds: the lines that name codes (a command line, the download dialog's text, a record dump),
# request items, and the same lines far into long lines (0x01 COUNT BYTE repeats BYTE).
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
def rep(count, byte):
    return b"\x01" + bytes([count, ord(byte)])
seeds = {
    "command": b"\x10\x40Command line = <-download 127.0.0.53 443 DL1E6C51ABEF jane>\nFinished </dl/DL1E6C51ABEF/0>\n",
    "dialog": b"\x02\x90CDownloadDlg::SetApiInfo - ApiInfo set to <srv 443 blk-7A7A u>\nblk-7A7A again\n",
    "dump": b"\x00\x05    TransferCode   = <T77-code jane>\n/dl/T77-code/1 and -NULL-\n",
    "items": b"\x30\x31GET /x?user=j&accesscode=ACC-777&apikey=MachineKey-4242 HTTP/1.1\r\nMachineKey-4242\n",
    "far-command": b"\x07\x77Command line = <-download" + rep(200, " ") + b"h 443 FARCODE-1 u>\nFARCODE-1\n",
    "far-host": b"\x01\x13-download " + rep(160, "h") + b" 443 FARCODE-2 u\n" + rep(130, "x") + b"FARCODE-2\n",
    "far-dump": b"\x05\x66TransferCode = " + rep(180, ".") + b"<FARCODE-4>\nFARCODE-4\n",
    "long-value": b"\x09\x09start apikey=" + rep(255, "V") + b"&x=1 after\n",
}
for name, data in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(data)
PY

fuzz_run -max_len=4096
