#!/bin/sh
# bench/ruft-upload/run.sh BUILD_DIR [SIZE_MB] [BLOCKS]
# Starts the reference server over TLS on PEROVEX_DEMO_HOST (default 127.0.0.40), port 443 with its PORTCHECK and RUFT parameters in
# its set-up reply, runs the upload of SIZE_MB (default 1000) through HTTPS and through the tvcp
# stand-in, then BLOCKS (default 200) small files through the RUFT session, and stops the server.
set -e
build=${1:?build folder}
size=${2:-1000}
blocks=${3:-200}
here=$(cd "$(dirname "$0")" && pwd)
host=${PEROVEX_DEMO_HOST:-127.0.0.40}
state=$(mktemp -d /tmp/perovex-bench-ruft-XXXXXX)
python3 "$here/../../tools/refserver/run" start --fresh --state "$state/server" --host "$host" --port 443 \
    --tls >/dev/null
trap 'python3 "$here/../../tools/refserver/run" stop --state "$state/server" >/dev/null; rm -rf "$state"' EXIT
python3 "$here/../../tools/refserver/run" ruft --state "$state/server" --address ruft.example.test
PEROVEX_REGISTRY_DIR=$state/registry "$build/bench/ruft-upload/bench_ruft_upload" "$state/server" "$state/work" \
    "$size" "$blocks"
