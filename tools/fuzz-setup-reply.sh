#!/usr/bin/env bash
# Builds the libFuzzer target of the server's set-up reply (tag readers, RUFT parameters, transfer
# policy, access URL lists, XML escapes) with clang (AddressSanitizer, coverage) and runs it for the
# given number of seconds (default 60).
#   tools/fuzz-setup-reply.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build setup-reply win32-common/transfer/http/fuzz setup_reply_fuzz "$@"

# Seeds: a reply that enables RUFT with every parameter and lists of access URLs, one that does
# not, module lists that include and exclude, numbers out of range, and markup inside values.
python3 - "$corpus" <<'PY'
import os, sys
out = sys.argv[1]
full = ("<reply><accessurl>pri=https://a.test, pri=https://b.test,bu=https://c.test,,bu= </accessurl>"
        "<tarvoparameters><tarvo.enabled>true</tarvo.enabled><tarvo.modules>UploadThread,-DownloadThread</tarvo.modules>"
        "<tarvo.accessurl>pri=tarvo://t1.test,bu=tarvo://t2.test</tarvo.accessurl>"
        "<tarvo.server.address>10.0.0.1</tarvo.server.address><tarvo.server.username>ru</tarvo.server.username>"
        "<tarvo.server.password>pw-secret</tarvo.server.password><tarvo.tcp.port>33001</tarvo.tcp.port>"
        "<tarvo.udp.port>70000</tarvo.udp.port><tarvo.target.rate>-5</tarvo.target.rate>"
        "<tarvo.minimum.rate>99999999999</tarvo.minimum.rate><tarvo.transfer.policy>HIGH</tarvo.transfer.policy>"
        "<tarvo.encryption.method>none</tarvo.encryption.method><tarvo.read.blocksize>65536</tarvo.read.blocksize>"
        "<tarvo.preserve.groupid>TRUE</tarvo.preserve.groupid><tarvo.destination.root>/r</tarvo.destination.root>"
        "</tarvoparameters><UdpTest><UdpTest.Timeout>7</UdpTest.Timeout></UdpTest></reply>")
seeds = {
    "full": full,
    "disabled": "<tarvoparameters><tarvo.enabled>false</tarvo.enabled></tarvoparameters>",
    "everything": "<tarvoparameters><tarvo.enabled>TRUE</tarvo.enabled><tarvo.modules>*</tarvo.modules>"
                  "<tarvo.accessurl>https://plain.test</tarvo.accessurl></tarvoparameters>",
    "markup": "<blocks><block id=\"a&b<c>\" size=\"1\"/><block id='q\"'>x</block></blocks>"
              "<Modification><Tag>1</Tag><Value>&lt;v&gt;\x01\xff</Value></Modification>",
    "unclosed": "<tarvoparameters attr=\"1\"><tarvo.enabled>true<tarvo.enabled></tarvoparameters",
}
for name, text in seeds.items():
    with open(os.path.join(out, "seed-" + name), "wb") as f:
        f.write(text.encode("latin-1"))
PY

fuzz_run -max_len=8192
