#!/usr/bin/env bash
# Builds the libFuzzer target of the client's reading of HTTP replies (over a loopback connection)
# with clang (AddressSanitizer, coverage) and runs it for the given number of seconds (default 60).
# A body taken that is not the body the reply declares is a finding.
#   tools/fuzz-http-reply.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build http-reply win32-common/transfer/http/fuzz http_reply_fuzz "$@"

# Seeds: replies with a Content-Length, chunked (with extensions and in several chunks), up to the
# close, 204, an error status with a body, bare LF line ends, a length longer than the body, and
# chunk sizes of many digits; and the Content-Length lines a reply was once misread by (an empty one
# before a readable one), and two that differ; a status without a body whose head says chunked;
# and chunked on the second of two Transfer-Encoding lines; a chunk size of nine digits (more than
# the harness once allowed, fewer than the client reads).
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
seeds = {
    "length": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/xml\r\n\r\nhello+more",
    "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n",
    "to-close": b"HTTP/1.0 200 OK\r\nServer: x\r\n\r\n<success/>",
    "no-content": b"HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n",
    "error": b"HTTP/1.1 500 Internal\r\nContent-Length: 4\r\n\r\nfail",
    "bare-lf": b"HTTP/1.1 200 OK\nContent-length:  2 \n\nok",
    "short": b"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort",
    "big-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\nx\r\n0\r\n\r\n",
    "empty-length": b"HTTP/1.1 024 Nntent\r\nContent-Length:\n\ro C\r\nContent-Length: 3\r\n\r\n",
    "two-lengths": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 1\r\n\r\nxyz",
    "two-encodings": b"HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\n\r\n",
    "no-body-chunked": b"HTTP/1.1 199 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\n\r\n",
    "nine-digit-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000003\r\nabc\r\n0\r\n\r\n",
}
for name, data in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(data)
PY

fuzz_run -max_len=4096 -timeout=30
