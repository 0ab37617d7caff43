#!/usr/bin/env bash
# Builds the libFuzzer target of the RUFT management-protocol readers with clang (AddressSanitizer,
# coverage) and runs it for the given number of seconds (default 60).
#   tools/fuzz-ruft-mgmt.sh [seconds] [jobs]
# Build folder: $FUZZ_BUILD_DIR (default build-fuzz-mgmt in the repository); the corpus grows in
# <build>/corpus, and crashing inputs land in <build>/findings. Exits non-zero on a finding.
set -euo pipefail

seconds=${1:-60}
jobs=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz-mgmt}

CC=clang CXX=clang++ cmake -S "$root/win32-common/ruft/manager/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target ruft_mgmt_fuzz -j"${BUILD_JOBS:-3}"

corpus=$build/corpus
findings=$build/findings
mkdir -p "$corpus" "$findings"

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

parallel=()
if ((jobs > 1)); then parallel=(-jobs="$jobs" -workers="$jobs"); fi
set +e
"$build/ruft_mgmt_fuzz" "$corpus" -max_total_time="$seconds" "${parallel[@]}" -max_len=32768 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 >"$build/fuzz.log" 2>&1
rc=$?
set -e
grep -h -E 'DONE|Done|stat::|ERROR|SUMMARY' "$build/fuzz.log" 2>/dev/null | tail -n 12
if ((rc != 0)); then
    echo "fuzz-ruft-mgmt: finding(s) in $findings (log: $build/fuzz.log)" >&2
    exit "$rc"
fi
echo "fuzz-ruft-mgmt: ran ${seconds}s without a finding"
