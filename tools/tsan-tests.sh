#!/usr/bin/env bash
# Builds the job engine's and the RUFT manager's tests with ThreadSanitizer in a folder of their
# own and runs them.
# Usage: bash tools/tsan-tests.sh [build-folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-tsan}
targets=(transfer_jobs_tests transfer_policy_tests ruft_manager_tests ruft_session_tests platform_tarvo_tests)
jobs=$(( $(nproc) < 3 ? $(nproc) : 3 ))

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEROVEX_TESTS=ON -DPEROVEX_SANITIZE=thread >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# Any report (a data race, a lock-order inversion, a thread left running) fails the test.
export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd "$build"
ctest --output-on-failure -j"$jobs" --timeout 600 -L '^(jobs|ruft)$'
