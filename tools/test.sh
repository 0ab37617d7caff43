#!/usr/bin/env bash
# Builds everything in a fresh folder and runs every test, then the engine's tests under
# ThreadSanitizer and the browser control's tests under AddressSanitizer. Beside the tests it
# makes the Release build that users and the benchmarks make (the production programs and the
# benchmarks) with warnings as errors, the tests' programs built in it too (not run: the optimiser
# warns of other things than the tests' build does), and lists the source files and functions no
# program other than a test links.
# Usage: bash tools/test.sh [build-folder]
# PEROVEX_BUILD_JOBS=N sets the number of jobs (default: all processors); every stage keeps to it:
# the tests run at N with the Release build beside them at half of N, and the sanitizer and fuzz
# stages that follow build and run at N.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-test}
jobs=${PEROVEX_BUILD_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "PEROVEX_BUILD_JOBS must be a number of jobs (1 or more), not \"$jobs\"" >&2
  exit 2
fi
export PEROVEX_BUILD_JOBS=$jobs
bash "$top/tools/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEROVEX_TESTS=ON >/dev/null
cmake --build "$build" -j"$jobs"

# The Release build runs while the tests run (they wait on servers and children far more than they
# compute), at a lower priority and with half of the jobs, so that it does not crowd the tests out
# of a busy machine; its output is shown when it fails.
release=$build-release
# Its output is kept inside its own folder, never beside the build in the checkout.
release_log=$release/build.log
cmake -S "$top" -B "$release" -DCMAKE_BUILD_TYPE=Release -DPEROVEX_TESTS=ON -DPEROVEX_BENCH=ON \
  -DPEROVEX_WERROR=ON -DPEROVEX_LIST_UNUSED=ON >/dev/null
nice -n 10 cmake --build "$release" -j"$(((jobs + 1) / 2))" >"$release_log" 2>&1 &
release_pid=$!
tests=0
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600) || tests=$?
built=0
wait "$release_pid" || built=$?
if ((built != 0)); then
  grep -E "error|warning" "$release_log" | head -100 || true
  echo "the Release build with warnings as errors failed (all of its output: $release_log)"
fi
if ((tests != 0 || built != 0)); then
  exit 1
fi
echo "the Release build with warnings as errors passed; source files and functions no program links:"
python3 "$top/tools/unused-functions.py" "$release"

if [[ -x "$top/tools/tsan-tests.sh" || -f "$top/tools/tsan-tests.sh" ]]; then
  bash "$top/tools/tsan-tests.sh" "$build-tsan"
fi
if [[ -f "$top/tools/asan-tests.sh" ]]; then
  bash "$top/tools/asan-tests.sh" "$build-asan"
fi
if [[ -f "$top/tools/fuzz-all.sh" ]]; then bash "$top/tools/fuzz-all.sh" "$build-fuzz"; fi
