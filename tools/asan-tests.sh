#!/usr/bin/env bash
# Builds the browser control's tests and the platform layer under it with AddressSanitizer in a
# folder of their own and runs them: screens and workers that outlive what they touch show here.
# Usage: bash tools/asan-tests.sh [build-folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-asan}
targets=(halvyn_control_tests halvyn_selftest_tests platform_com_tests platform_gdi_tests platform_controls_tests)
# The jobs tools/test.sh gives every stage (PEROVEX_BUILD_JOBS), else at most three.
jobs=${PEROVEX_BUILD_JOBS:-$(( $(nproc) < 3 ? $(nproc) : 3 ))}

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DPEROVEX_TESTS=ON -DPEROVEX_SANITIZE=address >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# Any report (a use after free, a leak) fails the test.
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 ${ASAN_OPTIONS:-}"
cd "$build"
ctest --output-on-failure -j"$jobs" --timeout 600 -L '^control$'
