#!/usr/bin/env bash
# The link benchmarks: the agent's uploads and downloads over a veth link shaped with tc (run.py says
# what each case measures). As root: the server side and the client side run in network namespaces
# of their own that this run makes and removes.
# Usage: bench/link/run.sh [build folder] [run.py options, e.g. --rates 100 --size-mb 300 --runs 3]
# Installs nginx, iproute2 and the build's packages first, and builds a Release build with the
# benchmark targets when the folder has none.
set -euo pipefail
source "$(dirname "$0")/../transfer/prepare.sh"
exec python3 "$root/bench/link/run.py" --build "$build" "${bench_args[@]}"
