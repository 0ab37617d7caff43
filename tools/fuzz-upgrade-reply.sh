#!/usr/bin/env bash
# Builds the libFuzzer target of the upgrade check's reply with clang (AddressSanitizer, coverage)
# and runs it for the given number of seconds (default 60).
#   tools/fuzz-upgrade-reply.sh [seconds] [jobs]
# Build folder: $FUZZ_BUILD_DIR (default build-fuzz-upgrade-reply in the repository); the corpus
# grows in <build>/corpus, and crashing inputs land in <build>/findings. Exits non-zero on a finding.
set -euo pipefail

seconds=${1:-60}
jobs=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz-upgrade-reply}

CC=clang CXX=clang++ cmake -S "$root/agent/app/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target upgrade_reply_fuzz -j"${BUILD_JOBS:-3}"

corpus=$build/corpus
findings=$build/findings
scratch=$build/scratch
mkdir -p "$corpus" "$findings" "$scratch"

# Seeds: the answers the check knows (up to date, an upgrade, a failure) and the reply that broke
# the parse once (1000 "[").
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
seeds = {
    "up-to-date": '{"status": "SUCCESS", "message": "", "apiResult": {"upgradeAvailable": false}}',
    "upgrade": '{"status": "SUCCESS", "message": "ok", "apiResult": {"upgradeAvailable": true,'
               ' "upgradeUrl": "https://example.test/get", "upgradeVersion": "5.1.0.0", "upgradeNotes": "notes"}}',
    "failure": '{"status": "ERROR", "message": "no such client"}',
    "nested": "[" * 1000,
}
for name, text in seeds.items():
    with open(os.path.join(out, "seed-" + name), "w") as f:
        f.write(text)
PY

parallel=()
if ((jobs > 1)); then parallel=(-jobs="$jobs" -workers="$jobs"); fi
rm -f "$scratch"/fuzz-*.log
cd "$scratch"
set +e
TMPDIR=$scratch "$build/upgrade_reply_fuzz" "$corpus" -max_total_time="$seconds" "${parallel[@]}" \
    -close_fd_mask=1 -max_len=8192 -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 \
    >"$build/fuzz.log" 2>&1
rc=$?
set -e
grep -h -E 'DONE|Done|stat::|ERROR|SUMMARY' "$build/fuzz.log" "$scratch"/fuzz-*.log 2>/dev/null | tail -n 12 || true
if ((rc != 0)); then
    echo "fuzz-upgrade-reply: finding(s) in $findings (log: $build/fuzz.log)" >&2
    exit "$rc"
fi
echo "fuzz-upgrade-reply: ran ${seconds}s without a finding"
