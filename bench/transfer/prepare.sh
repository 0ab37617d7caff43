# Sourced by the transfer and link benchmarks' run.sh: takes an optional build folder as the first
# argument (into `build`, leaving the rest in `bench_args`), installs nginx and the build's
# packages, and builds a Release build with the benchmark targets when the folder has none.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$root/build-bench-transfer
bench_args=("$@")
if [[ ${#bench_args[@]} -gt 0 && ${bench_args[0]} != --* ]]; then
  build=${bench_args[0]}
  bench_args=("${bench_args[@]:1}")
fi
bash "$root/tools/install-bench-deps.sh" >/dev/null
source "$root/bench/build-first.sh"
BENCH_JOBS=${BENCH_JOBS:-4} bench_build_first "$build" Pellum bench_studies
