#!/usr/bin/env bash
# The main job: builds the agent and shows what it can do so far.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
bash "$top/tools/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEROVEX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
echo "demo: build finished; the upload demo runs here once the agent program lands."
