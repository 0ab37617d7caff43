# Sourced by the benches' run scripts. bench_build_first BUILD TARGET... builds the TARGETs in
# BUILD (a Release build with the benchmark targets) when one of them is not there yet: it says so
# first and shows the build's progress on standard error, so that the bench's own figures stay
# alone on standard output.
bench_build_first() {
  local build=$1 target missing=()
  shift
  local top; top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  for target in "$@"; do
    [[ -n $(find "$build" -type f -name "$target" -perm -u+x -print -quit 2>/dev/null) ]] || missing+=("$target")
  done
  ((${#missing[@]} > 0)) || return 0
  echo "bench: building ${missing[*]} in $build first (a Release build: a few minutes the first time)" >&2
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPEROVEX_BENCH=ON -DPEROVEX_TESTS=OFF >&2
  cmake --build "$build" --target "${missing[@]}" -j "${BENCH_JOBS:-3}" >&2
  echo "bench: built; the bench runs now" >&2
}
