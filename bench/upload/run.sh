#!/bin/sh
# bench/upload/run.sh BUILD_DIR [SIZE_MB] [RSS_SIZE_MB]
# Starts the reference server over TLS on PEROVEX_DEMO_HOST (default 127.0.0.49), port 443, runs the upload against curl -T with
# SIZE_MB (default 1000), then the memory run with RSS_SIZE_MB (default 2000), and stops it.
set -e
build=${1:?build folder}
size=${2:-1000}
rss_size=${3:-2000}
here=$(cd "$(dirname "$0")" && pwd)
host=${PEROVEX_DEMO_HOST:-127.0.0.49}
state=$(mktemp -d /tmp/perovex-bench-upload-XXXXXX)
work=$state/work
python3 "$here/../../tools/refserver/run" start --fresh --state "$state/server" --host "$host" --port 443 \
    --tls --udp-port -1 >/dev/null
trap 'python3 "$here/../../tools/refserver/run" stop --state "$state/server" >/dev/null; rm -rf "$state"' EXIT
PEROVEX_REGISTRY_DIR=$state/registry "$build/bench/upload/bench_upload" "$state/server" "$work" "$size"
PEROVEX_REGISTRY_DIR=$state/registry "$build/bench/upload/bench_upload" "$state/server" "$work" "$rss_size" rss
