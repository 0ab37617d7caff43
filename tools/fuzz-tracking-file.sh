#!/usr/bin/env bash
# Builds the libFuzzer target of the tracking-file loader with clang (AddressSanitizer, coverage)
# and runs it for the given number of seconds (default 60).
#   tools/fuzz-tracking-file.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build tracking-file win32-common/model/fuzz tracking_file_fuzz "$@"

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


fuzz_run -max_len=16384
