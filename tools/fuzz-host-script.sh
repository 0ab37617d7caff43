#!/usr/bin/env bash
# Builds the libFuzzer target of the host's PARAM file and of its script's lines before a control is
# open, with clang (AddressSanitizer, coverage), and runs it for the given number of seconds
# (default 60), with inputs up to 256 KB.
#   tools/fuzz-host-script.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build host-script control/host/fuzz host_script_fuzz "$@"

# Seeds: a PARAM file of the page's names (comments, blank lines, CR line ends, a line without
# "="), and script lines of every command, with answers, folders and numbers.
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
seeds = {
    "params": "# page\nSessionDataX=pvx.test|443|alice|CODE|DL\r\n\nTags=1048592,2097165\nOverwriteTags=\n"
              "ProxyHost=PROXY proxy.test:3128\nPreloadData=<DirectoryList><Entry>/d</Entry></DirectoryList>\n",
    "no-equals": "SessionDataX\nTags=a=b\n=\n",
    "script": "echo start\nanswer yes\nanswer nonsense\npick /tmp/x\npick\nset Tags 1048592\nget Tags\n"
              "call ProxyHostLoaded\nscroll 1001 -5 99999999999999999999\ncheck 1 -1 0\nwait Event\n# c\n\r\n",
}
for name, text in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(text.encode())
PY

fuzz_run -max_len=262144
