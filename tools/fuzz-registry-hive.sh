#!/usr/bin/env bash
# Builds the libFuzzer target of the settings files' text form (parse, write, parse again: the same)
# with clang (AddressSanitizer, coverage) and runs it for the given number of seconds (default 60).
#   tools/fuzz-registry-hive.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build registry-hive platform/registry/fuzz registry_hive_fuzz "$@"

# Seeds: a hive as the agent writes it (default value, strings, an expandable string, a number,
# escapes), keys given twice and in other letter cases, and damaged lines.
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
seeds = {
    "settings": '; HKEY_CURRENT_USER\n\n[Software\\Dovrel\\Pellum]\n@="default"\n"LogLevel"="DEBUG"\n'
                '"Path"=expand:"%HOME%\\\\store"\n"Retries"=dword:0000000a\n'
                '"Quoted"="a \\"b\\"\\tc\\nd\\x01"\n\n[Software\\Dovrel\\Pellum\\Sub]\n"x"=dword:ffffffff\n',
    "cases": '[A/b//c]\n"v"="1"\n[a\\B\\c]\n"V"="2"\n  "w" = "3"  \r\n# note\n',
    "damaged": '[open\n"x"=dword:123456789\n@=expand:"unterminated\n"n"="a"tail\n',
    "nul-in-value": '[k]\n"v"="a\\x00b"\n',
}
for name, text in seeds.items():
    with open(os.path.join(out, "seed-" + name), "w") as f:
        f.write(text)
PY

fuzz_run -max_len=4096
