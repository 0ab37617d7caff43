#!/usr/bin/env bash
# The main job: builds the agent, starts the reference server on loopback over HTTPS, has it write
# a "finder" transfer file, runs Pellum on it, picks a folder of sample studies at the finder's
# prompt, uploads them, and shows what the server received, compared byte for byte.
#
# Usage: bash tools/demo.sh [build-folder]
#   PEROVEX_DEMO_DIR=DIR     state folder (default: a new /tmp/perovex-demo.XXXXXX, kept afterwards)
#   PEROVEX_DEMO_HOST=IP     loopback address of the server (default 127.0.0.29; port 443)
#   PEROVEX_DEMO_ASK=1       answer Pellum's questions yourself (on a terminal)
#   PEROVEX_BUILD_JOBS=N     parallel build jobs (default: all processors)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
host=${PEROVEX_DEMO_HOST:-127.0.0.29}
jobs=${PEROVEX_BUILD_JOBS:-$(nproc)}
samples=/usr/lib/python3/dist-packages/pydicom/data/test_files
refserver=$top/tools/refserver/run

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# The agent speaks HTTPS to port 443 only, and the server must bind it.
if [[ $(id -u) -ne 0 ]]; then
  start=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
  if ((start > 443)); then
    echo "demo: the reference server must listen on $host:443 (the agent sends HTTPS to port 443 only)," >&2
    echo "demo: and ports below $start need root here. Run the demo as root (sudo bash tools/demo.sh)," >&2
    echo "demo: or allow low ports: sudo sysctl net.ipv4.ip_unprivileged_port_start=443" >&2
    exit 1
  fi
fi

say "Packages and build ($build)"
bash "$top/tools/install-deps.sh"
# Only the agent is built; the folder's other settings (its tests, for one) stay as they are, so
# a folder that also runs the tests keeps them built from the same sources.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target Pellum
pellum=$build/agent/app/Pellum

work=${PEROVEX_DEMO_DIR:-$(mktemp -d /tmp/perovex-demo.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
state=$work/server
mkdir -p "$work/registry" "$work/tmp"
# Pellum's settings and logs stay in the demo's folder. The site's server is the reference server:
# the agent's upgrade check asks it too.
export PEROVEX_REGISTRY_DIR=$work/registry TMPDIR=$work/tmp
printf '[Software\\Perovex\\Zantro]\n"RemoteHost"="%s"\n' "$host" >"$work/registry/HKLM.reg"

say "Reference server on https://$host (state $state)"
if ! python3 "$refserver" start --fresh --state "$state" --host "$host" --port 443 --tls --udp-port -1; then
  echo "demo: the reference server could not start on $host:443. When another program holds that address," >&2
  echo "demo: give the demo another loopback address: PEROVEX_DEMO_HOST=127.0.0.N bash tools/demo.sh (N from 2 to 254)" >&2
  exit 1
fi
stop_server() { python3 "$refserver" stop --state "$state" >/dev/null 2>&1 || true; }
finish() {
  local status=$?
  stop_server
  if ((status == 0)); then
    say "The demo passed in $SECONDS s: the upload and both downloads arrived whole"
  else
    echo "demo: FAILED with status $status after $SECONDS s (what failed is printed above)" >&2
  fi
}
trap finish EXIT
export SSL_CERT_FILE=$state/certs/ca.pem

say "Sample studies"
studies=$work/studies
rm -rf "$studies"
mkdir -p "$studies/disc"
cp "$samples/CT_small.dcm" "$samples/MR_small.dcm" "$samples/rtplan.dcm" "$studies/"
cp -r "$samples/dicomdirtests/DICOMDIR" "$samples/dicomdirtests/77654033" \
  "$samples/dicomdirtests/98892001" "$samples/dicomdirtests/98892003" "$studies/disc/"
echo "$(find "$studies" -type f | wc -l) files in $studies (a disc layout with its DICOMDIR under disc/)"

say "Transfer file from the server"
code=DEMO-$(date +%Y%m%d-%H%M%S)
transfer_file=$work/finder.vrk
python3 "$refserver" transfer-file --action finder --server "$host" --port 443 \
  --user demo@perovex.test --code "$code" --send-to "Reference server at $host" \
  --state "$state" --out "$transfer_file"
echo "transfer code $code, file $transfer_file"

say "Pellum -file $transfer_file"
console_log=$work/pellum-console.log
pellum_status=0
if [[ ${PEROVEX_DEMO_ASK:-0} == 1 && -t 0 ]]; then
  echo "Give the folder $studies at the prompt, answer Yes, and press Ctrl-C once it shows FINISHED!"
  "$pellum" -file "$transfer_file" >>"$console_log" || pellum_status=$?
else
  echo "(the answers are typed for you: the folder $studies, then Yes; Ctrl-C closes the finished window)"
  python3 "$top/agent/app/tests/pellum_terminal.py" --answer "$studies" --answer y \
    --console-log "$console_log" -- "$pellum" -file "$transfer_file" || pellum_status=$?
fi
((pellum_status == 0)) || echo "demo: Pellum ended with status $pellum_status"

say "What the server received"
python3 "$refserver" summary --json --state "$state" >"$work/summary.json"
summary_status=0
python3 - "$work/summary.json" "$state/transfers/$code/files" "$studies" "$code" <<'EOF' || summary_status=$?
import collections, hashlib, json, os, sys

summary_path, received_dir, studies_dir, code = sys.argv[1:5]
summary = json.load(open(summary_path))
transfer = summary["transfers"].get(code)
if not transfer:
    sys.exit("demo: the server has no transfer %s" % code)
files = transfer["files"]
print("transfer %s: status %s, user %s, blocks %s, errors %d, problems %d" % (
    code, transfer["status"], transfer["user"], len(transfer["blocks"]), len(transfer["errors"]),
    len(transfer["problems"])))
print("%d files rebuilt, %d bytes, MD5 checked by the server: %s" % (
    len(files), sum(f["size"] for f in files.values()),
    "all good" if all(f["md5_ok"] for f in files.values()) else "MISMATCHES"))
print("requests: " + ", ".join("%s %d" % item for item in sorted(summary["requests"].items())))

def contents(folder, keep=lambda name: True):
    found = collections.defaultdict(list)
    for root, _, names in os.walk(folder):
        for name in names:
            if keep(name):
                path = os.path.join(root, name)
                found[hashlib.sha256(open(path, "rb").read()).hexdigest()].append(path)
    return found

# The finder sends images; a DICOMDIR is no image.
sent = contents(studies_dir, lambda name: not name.startswith("DICOMDIR"))
received = contents(received_dir)
same = sum(min(len(sent[h]), len(received.get(h, []))) for h in sent)
total = sum(len(v) for v in sent.values())
print("byte for byte: %d of %d sample images arrived identical" % (same, total))
for digest, paths in sorted(sent.items()):
    for path in paths[len(received.get(digest, [])):]:
        print("  missing or different: " + os.path.relpath(path, studies_dir))
extra = sum(max(0, len(v) - len(sent.get(h, []))) for h, v in received.items())
if extra:
    print("  %d files on the server match no sample" % extra)
sys.exit(0 if same == total and not extra and transfer["status"] == "complete" else 1)
EOF

say "Upload done"
echo "state folder: $work"
echo "  server state and rebuilt files: $state/transfers/$code/"
echo "  summary: $work/summary.json; Pellum's logs: $work/tmp/*.log.0.log; console log: $console_log"
((pellum_status == 0 && summary_status == 0)) || { echo "demo: the upload did not arrive whole"; exit 1; }

# The download part below takes the same server and brings this upload back.
export DEMO_REFSERVER_STATE=$state DEMO_UPLOAD_CODE=$code

# ==== Download part ==============================================================================
# The same transfer comes back: into a folder and into a local DICOM store.
bash "$top/tools/demo-download.sh" "$build"
