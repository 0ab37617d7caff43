#!/usr/bin/env bash
# The transfer benchmarks: the agent's uploads and downloads against one keep-alive curl of the
# same blocks, with nginx as the server (run.py says what each case measures).
# Usage: bench/transfer/run.sh [build folder] [run.py options, e.g. --runs 3 --cases upload-ct-BZ2]
# Installs nginx and the build's packages first, and builds a Release build with the benchmark
# targets when the folder has none. Needs root for port 443 on the loopback address.
set -euo pipefail
source "$(dirname "$0")/../transfer/prepare.sh"
exec python3 "$root/bench/transfer/run.py" --build "$build" "${bench_args[@]}"
