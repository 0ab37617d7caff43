#!/usr/bin/env bash
# Builds the download block parser's libFuzzer target with clang (fuzzer + address sanitizers),
# outside the normal build, and runs it for the given number of seconds (default 60).
#   tools/fuzz-download-parser.sh [seconds] [jobs]
# Build folder: $FUZZ_BUILD_DIR (default build-fuzz-download-parser in the repository); crashing
# inputs land in <build>/artifacts. Exits non-zero on a finding.
set -euo pipefail

seconds=${1:-60}
jobs=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz-download-parser}
source_dir=$root/win32-common/transfer/blocks/fuzz

cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target download_parser_fuzz -j"${BUILD_JOBS:-3}"

# The seed corpus is made fresh: a few well-formed blocks of both layouts.
corpus=$build/corpus
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import hashlib, os, sys
out = sys.argv[1]
def std_item(data, meta=b""):
    head = b"%016d" % len(data) + hashlib.md5(data).hexdigest().encode()
    if meta:
        return head + b"\x01" + b"%04d" % len(meta) + meta + data
    return head + b"\x00" + data
end = b"0" * 16 + b"ENDENDENDENDENDENDENDENDENDEND!!"
def study_item(name, data):
    return b"%016d%03d" % (len(data), len(name)) + name + data
seeds = {
    "standard": b"\x00" + std_item(b"first") + std_item(b"second" * 20) + end,
    "standard-alt": b"\x02" + std_item(b"x") + end,
    "meta": b"\x00" + std_item(b"A", b"<meta><fileName>sub/a.dcm</fileName></meta>")
            + std_item(b"B", b"<meta><fileName>sub\\b.dcm</fileName><offset>3</offset></meta>") + end,
    "study": b"\x01" + study_item(b"x\\y.dcm", b"data") + study_item(b"z.dcm", b"") + b"ENDENDENDENDENDE",
    "study-alt": b"\x03" + study_item(b"a", b"1") + b"ENDENDENDENDENDE",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-download-parser-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"
cd "$work"
parallel=()
if ((jobs > 1)); then parallel=(-jobs="$jobs" -workers="$jobs"); fi
TMPDIR=$work "$build/download_parser_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$build/artifacts/" "${parallel[@]}" "$corpus"
