#!/usr/bin/env bash
# Builds the libFuzzer target of the upgrade check's reply with clang (AddressSanitizer, coverage)
# and runs it for the given number of seconds (default 60).
#   tools/fuzz-upgrade-reply.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build upgrade-reply agent/app/fuzz upgrade_reply_fuzz "$@"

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

fuzz_run -max_len=8192
