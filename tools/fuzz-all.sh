#!/usr/bin/env bash
# Builds every libFuzzer target in one folder (cmake/fuzz: the tree once, with AddressSanitizer and
# coverage) and runs each tools/fuzz-*.sh on it: its seeds first, the inputs that broke it once
# among them, then new inputs for a few seconds. A harness the tree no longer builds, a seed that
# crashes again or a finding in the new inputs fails the run; the findings stay in
# <build>/<name>/findings. CI runs this after the tests.
# Usage: bash tools/fuzz-all.sh [build-folder] [seconds of new inputs per target, default 10]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-fuzz-all}
seconds=${2:-10}
jobs=${PEROVEX_BUILD_JOBS:-$(( $(nproc) < 3 ? $(nproc) : 3 ))}

CC=clang CXX=clang++ cmake -S "$top/cmake/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
build=$(cd "$build" && pwd)
cmake --build "$build" -j"$jobs"

failed=()
for script in "$top"/tools/fuzz-*.sh; do
  name=$(basename "$script" .sh)
  name=${name#fuzz-}
  case $name in common | all) continue ;; esac
  # Each run starts from the script's seeds alone.
  rm -rf "${build:?}/$name"
  echo "== fuzz-$name"
  FUZZ_ALL_BUILD=$build BUILD_JOBS=$jobs bash "$script" "$seconds" || failed+=("$name")
done
if ((${#failed[@]} != 0)); then
  echo "fuzz-all: findings or failures in: ${failed[*]} (see $build/<name>/)" >&2
  exit 1
fi
echo "fuzz-all: every target ran its seeds and ${seconds}s of new inputs without a finding"
