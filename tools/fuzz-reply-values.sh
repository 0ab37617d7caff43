#!/usr/bin/env bash
# Builds the libFuzzer target of the values the manager takes from the set-up and download
# replies (buffer sizes, counts of jobs, block size, blocking timeout, folders, flags) with clang
# (AddressSanitizer, integer overflow checks, coverage) and runs it for the given number of
# seconds (default 60).
#   tools/fuzz-reply-values.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build reply-values win32-common/transfer/manager/fuzz reply_values_fuzz "$@"

# Seeds: a download reply and a set-up reply with every value the manager reads, numbers at and
# beyond their limits (negative, 0, beyond 32 and 64 bits, with signs and blanks), hostile folders
# ("..", "\", control characters), and one value large enough to reach the size limits.
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
def tags(**values):
    return "".join("<%s>%s</%s>" % (k, v, k) for k, v in values.items())
download = ("<reply>" + tags(transferid="blk-1", environment="vrk", accessurl="pri=https://a.test",
            localstorage="C:\\out\\--Holding--\\x", dicomdir="true", transcode="true", callingae="PEROVEX",
            dicomdirloc="FULL\\C:\\dd", downloaddesc="Study", concurrents="3", filebuffersize="-5",
            inetbuffersize="4294967296", blockingTimeout="-1", compression="BZ2")
            + '<blocks><block id="a" number="0" size="10" dlloc="x" stinfo="ASKUSER..\\.."/></blocks></reply>')
setup = ("<reply>" + tags(transferid="T1", blocks="", environment="e", accessurl="pri=https://a,bu=https://b",
         blockingTimeout="99999999999999999999", blocksize="-9223372036854775809", concurrents="+10",
         filebuffersize=" 65536 ", inetbuffersize="0x10", compression="ZLIB") + "</reply>")
seeds = {
    "download": download,
    "setup": setup,
    "hostile-folders": tags(localstorage="a\\..\\b", dicomdirloc="ASKUSER/../\x01"),
    "stinfo-only": '<blocks><block id="a" stinfo="--Holding--\\..\\x"/></blocks>',
    "number-signs": " +-12 ",
    "number-huge": "18446744073709551616",
    "large": tags(localstorage="d\\" * 40000, filebuffersize="9" * 30000),
}
for name, text in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(text.encode("latin-1"))
PY

fuzz_run -max_len=262144
