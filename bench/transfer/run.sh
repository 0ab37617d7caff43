#!/usr/bin/env bash
# The transfer benchmarks: the agent's uploads and downloads against one keep-alive curl of the
# same blocks, with nginx as the server (run.py says what each case measures).
# Usage: bench/transfer/run.sh [build folder] [run.py options, e.g. --runs 3 --cases upload-ct-BZ2]
# Installs nginx and the build's packages first, and builds a Release build with the benchmark
# targets when the folder has none. Needs root for port 443 on the loopback address.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-bench-transfer
if [[ $# -gt 0 && $1 != --* ]]; then
  build=$1
  shift
fi
bash "$root/tools/install-bench-deps.sh" >/dev/null
if [[ ! -x $build/agent/app/Pellum || ! -x $build/bench/transfer/bench_studies ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPEROVEX_BENCH=ON -DPEROVEX_TESTS=OFF >/dev/null
  cmake --build "$build" --target Pellum bench_studies -j "${BENCH_JOBS:-4}" >/dev/null
fi
exec python3 "$root/bench/transfer/run.py" --build "$build" "$@"
