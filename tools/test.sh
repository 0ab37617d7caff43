#!/usr/bin/env bash
# Builds everything in a fresh folder and runs every test, then the engine's tests under
# ThreadSanitizer and the browser control's tests under AddressSanitizer.
# Usage: bash tools/test.sh [build-folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-test}
bash "$top/tools/install-deps.sh"
jobs=$(nproc)
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEROVEX_TESTS=ON >/dev/null
cmake --build "$build" -j"$jobs"
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600)
if [[ -x "$top/tools/tsan-tests.sh" || -f "$top/tools/tsan-tests.sh" ]]; then
  bash "$top/tools/tsan-tests.sh" "$build-tsan"
fi
if [[ -f "$top/tools/asan-tests.sh" ]]; then
  bash "$top/tools/asan-tests.sh" "$build-asan"
fi
