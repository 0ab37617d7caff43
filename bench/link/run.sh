#!/usr/bin/env bash
# The link benchmarks: the agent's uploads and downloads over a veth link shaped with tc (run.py says
# what each case measures). As root: the server side and the client side run in network namespaces
# of their own that this run makes and removes.
# Usage: bench/link/run.sh [build folder] [run.py options, e.g. --rates 100 --size-mb 300 --runs 3]
# Installs nginx, iproute2 and the build's packages first, and builds a Release build with the
# benchmark targets when the folder has none.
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
exec python3 "$root/bench/link/run.py" --build "$build" "$@"
