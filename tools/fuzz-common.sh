# Sourced by the tools/fuzz-*.sh scripts: the build and the run every libFuzzer target shares.
# A script calls fuzz_build with its name, its fuzz folder and its target, writes its seeds into
# $corpus, and calls fuzz_run with its target's own libFuzzer options. Arguments of the script:
# [seconds] [jobs] (default 60 s, one job). Build folder: $FUZZ_BUILD_DIR (default
# build-fuzz-<name> in the repository); the corpus grows in <build>/corpus and crashing inputs land
# in <build>/findings. tools/fuzz-all.sh runs every script on one shared build (FUZZ_ALL_BUILD).

# fuzz_build NAME FUZZ-FOLDER TARGET [seconds] [jobs]
# With FUZZ_ALL_BUILD set (tools/fuzz-all.sh), the target comes from that one build of every fuzz
# target, already built, and its corpus, findings and scratch folder lie in <that build>/NAME.
fuzz_build() {
  fuzz_name=$1
  fuzz_target=$3
  seconds=${4:-60}
  jobs=${5:-1}
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [[ -n ${FUZZ_ALL_BUILD:-} ]]; then
    build=$(cd "$FUZZ_ALL_BUILD" && pwd)
    work=$build/$fuzz_name
  else
    build=${FUZZ_BUILD_DIR:-$root/build-fuzz-$fuzz_name}
    CC=clang CXX=clang++ cmake -S "$root/$2" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target "$fuzz_target" -j"${BUILD_JOBS:-3}"
    build=$(cd "$build" && pwd)
    work=$build
  fi
  corpus=$work/corpus
  findings=$work/findings
  scratch=$work/scratch
  mkdir -p "$corpus" "$findings" "$scratch"
}

# fuzz_seed_damaged_records: seeds the DICOMDIR whose directory records the toolkit throws at (a
# fuzzer's find), once as it is and once under a meta group length that reaches over the records,
# so that the toolkit reads them as part of the meta group.
fuzz_seed_damaged_records() {
  local damaged=$root/win32-common/model/tests/data/damaged-directory-records.dcm
  cp "$damaged" "$corpus/seed-damaged-directory-records"
  python3 - "$damaged" "$corpus/seed-records-in-meta-group" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[140:144] = (0x0ABA).to_bytes(4, "little")  # the value of (0002,0000)
open(sys.argv[2], "wb").write(data)
PY
}

# fuzz_run [libFuzzer options...]: runs the target in its scratch folder for $seconds and exits
# non-zero on a finding. Several jobs write one log each (fuzz-<n>.log in the scratch folder); one
# job writes fuzz.log beside the corpus.
fuzz_run() {
  local parallel=() rc
  if ((jobs > 1)); then parallel=(-jobs="$jobs" -workers="$jobs"); fi
  rm -f "$scratch"/fuzz-*.log
  cd "$scratch"
  set +e
  TMPDIR=$scratch "$build/$fuzz_target" "$corpus" -max_total_time="$seconds" "${parallel[@]}" \
      -close_fd_mask=1 -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 "$@" \
      >"$work/fuzz.log" 2>&1
  rc=$?
  set -e
  grep -h -E 'DONE|Done|stat::|ERROR|SUMMARY' "$work/fuzz.log" "$scratch"/fuzz-*.log 2>/dev/null | tail -n 12 || true
  if ((rc != 0)); then
    echo "fuzz-$fuzz_name: finding(s) in $findings (log: $work/fuzz.log)" >&2
    exit "$rc"
  fi
  echo "fuzz-$fuzz_name: ran ${seconds}s without a finding"
}
