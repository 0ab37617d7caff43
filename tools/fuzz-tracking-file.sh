#!/usr/bin/env bash
# Builds the libFuzzer target of the tracking-file loader with clang (AddressSanitizer, coverage)
# and runs it for the given number of seconds (default 60).
#   tools/fuzz-tracking-file.sh [seconds] [jobs]
# Build folder: $FUZZ_BUILD_DIR (default build-fuzz in the repository); the corpus grows in
# <build>/corpus, and crashing inputs land in <build>/findings. Exits non-zero on a finding.
set -euo pipefail

seconds=${1:-60}
jobs=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

CC=clang CXX=clang++ cmake -S "$root/win32-common/model/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tracking_file_fuzz -j"${BUILD_JOBS:-3}"

corpus=$build/corpus
findings=$build/findings
scratch=$build/scratch
mkdir -p "$corpus" "$findings" "$scratch"

# Seeds: plain record streams (mode byte 2) holding each record type, and the same streams to be
# enciphered (mode 3) and read from a file as plain working copies would be (mode 0 reads the
# stored form, which the fuzzer reaches from mode 3's output only by chance, so give it one).
python3 - "$corpus" <<'PY'
import struct, sys, os
out = sys.argv[1]
def text(s): b = s.encode(); return struct.pack('<I', len(b)) + b
def rec(t, body, rid=0): return struct.pack('<I', 9 + len(body)) + bytes([t]) + struct.pack('<I', rid) + body
dicom = rec(3, b''.join(text(x) for x in ['1.2.3','1.2.3.4','1.2.3.4.5','/p/f','ID','Doe^J','20240101','','','','','','CT','','1','2']) + struct.pack('<I', 2048))
series = rec(2, text('1.2.3.4') + struct.pack('<II', 0, 1) + dicom)
study = rec(1, text('1.2.3') + struct.pack('<I', 1) + series)
process = rec(4, struct.pack('<IIII', 1, 2, 3, 4) + text('m') + text('proxy') + text('host') + struct.pack('<I', 443)
              + text('user') + text('key') + text('s') + text('(not completed)') + text('t') + struct.pack('<I', 1)
              + text('ext.ProcessStatus') + text('Queued for Delivery'))
manual = rec(99, b''.join(text(x) for x in ['2.25','G','F','x','d','Other','M','Desc','video']) + struct.pack('<I', 1)
             + text('/etc/') + text('hostname') + text('meta'))
stream = b'\x01' + study + process + manual + rec(0, b'') + rec(42, b'abc')
for name, mode in (('plain', 2), ('roundtrip', 3)):
    with open(os.path.join(out, 'seed-' + name), 'wb') as f:
        f.write(bytes([mode]) + stream)
PY

# Several jobs write one log each (fuzz-<n>.log in the scratch folder); one job writes fuzz.log.
parallel=()
if ((jobs > 1)); then parallel=(-jobs="$jobs" -workers="$jobs"); fi
rm -f "$scratch"/fuzz-*.log
cd "$scratch"
set +e
TMPDIR=$scratch "$build/tracking_file_fuzz" "$corpus" -max_total_time="$seconds" "${parallel[@]}" \
    -close_fd_mask=1 -max_len=16384 -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 \
    >"$build/fuzz.log" 2>&1
rc=$?
set -e
grep -h -E 'DONE|Done|stat::|ERROR|SUMMARY' "$build/fuzz.log" "$scratch"/fuzz-*.log 2>/dev/null | tail -n 12 || true
if ((rc != 0)); then
    echo "fuzz-tracking-file: finding(s) in $findings (log: $build/fuzz.log)" >&2
    exit "$rc"
fi
echo "fuzz-tracking-file: ran ${seconds}s without a finding"
