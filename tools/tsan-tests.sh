#!/usr/bin/env bash
# Builds the test programs of the busy threads with ThreadSanitizer in a folder of their own and
# runs them: the job engine and the RUFT manager, the transfer manager with its upload and
# download runs, the storage client's jobs that store side by side, and the agent's dialog
# threads. Only these programs (and what they need, such as the agent they start) are built.
# Usage: bash tools/tsan-tests.sh [build-folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-tsan}
targets=(transfer_jobs_tests transfer_policy_tests ruft_manager_tests ruft_session_tests platform_tarvo_tests
         transfer_manager_tests transfer_upload_tests transfer_upload_fault_tests transfer_download_tests
         agent_download_tests agent_app_tests output_store_tests
         platform_sync_tests platform_win_tests transfer_blocks_tests transfer_client_tests
         transfer_logbundle_tests transfer_upload_ruft_tests agent_settings_tests
         halvyn_control_tests halvyn_selftest_tests halvyn_host_tests)
# The jobs tools/test.sh gives every stage (PEROVEX_BUILD_JOBS), else at most three.
jobs=${PEROVEX_BUILD_JOBS:-$(( $(nproc) < 3 ? $(nproc) : 3 ))}

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEROVEX_TESTS=ON -DPEROVEX_SANITIZE=thread >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# Any report (a data race, a lock-order inversion, a thread left running) fails the test. The
# suppressions file says why each entry is there.
export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1 suppressions=$top/tools/tsan-suppressions.txt ${TSAN_OPTIONS:-}"
cd "$build"

# The tests of exactly these programs (each program's tests carry its path as their command); the
# reference servers some of them need come along as their fixtures.
selection=$(ctest --show-only=json-v1 | python3 -c '
import json, os, re, sys
programs = set(sys.argv[1:])
names = [test["name"] for test in json.load(sys.stdin)["tests"]
         if test.get("command") and os.path.basename(test["command"][0]) in programs]
if not names:
    sys.exit("no test of " + " ".join(sorted(programs)) + " found")
print("^(" + "|".join(re.sub(r"([][^$.|?*+(){}\\])", r"\\\1", name) for name in names) + ")$")
' "${targets[@]}")
ctest --output-on-failure -j"$jobs" --timeout 600 -R "$selection"
