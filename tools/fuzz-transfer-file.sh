#!/usr/bin/env bash
# Builds the libFuzzer target of the transfer-file reader with clang (AddressSanitizer, coverage)
# and runs it for the given number of seconds (default 60).
#   tools/fuzz-transfer-file.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build transfer-file agent/app/fuzz transfer_file_fuzz "$@"

# Seeds (first byte 0: the rest is the deciphered text, which the harness enciphers; 1: the file
# as it stands): each action, an expired file, a newer content version, values with blanks (a user
# name may hold them), and files of a newer format, of odd length and of bad letters.
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
def vrk(**values):
    return "<vrk>" + "".join("<%s>%s</%s>" % (k, v, k) for k, v in values.items()) + "</vrk>"
common = dict(version="1", appurl="https://example.test/get", expiration="99999999")
seeds = {
    "download": "\0" + vrk(**common, action="download", server="srv.example", port="443",
                           transferCode="C42-code", userName="ann"),
    "finder": "\0" + vrk(**common, action="finder", server="srv", port="443", transferCode="T9",
                         userName="ann", sendTo="Radiology"),
    "finder-no-code": "\0" + vrk(**common, action="finder", sendTo="Ward 3"),
    "transfer": "\0" + vrk(**common, action="transfer", location="/data/a b/17.dat"),
    "expired": "\0" + vrk(version="1", appurl="https://a", expiration="1", action="transfer", location="x"),
    "newer-content": "\0" + vrk(version="2", appurl="https://example.test/get", action="download"),
    "blank-in-value": "\0" + vrk(**common, action="download", server="a b", port="443", transferCode="c0de",
                                 userName="u"),
    "blank-in-user": "\0" + vrk(**common, action="download", server="srv.example", port="443",
                                transferCode="C42-code", userName="Jane Doe"),
    "newer-format": "\1VRK002ABCDEF",
    "odd-length": "\1VRK0010123456789ABCDEF0",
    "bad-letters": "\1VRK001zz!!0011",
}
for name, text in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(text.encode("latin-1"))
PY

fuzz_run -max_len=4096
