#!/usr/bin/env bash
# The download part of the main job (tools/demo.sh runs it after its upload): the same transfer
# comes back from the reference server into a folder and into a local DICOM store (DCMTK's
# storescp), with a summary of both. When the upload part has left DEMO_REFSERVER_STATE and
# DEMO_UPLOAD_CODE, that transfer is downloaded; run on its own, this part starts its own server on
# PEROVEX_DEMO_HOST (default 127.0.0.29; port 443, so as root) and offers the sample studies.
#
# Usage: bash tools/demo-download.sh [build-folder]   (a build with Pellum, as tools/demo.sh makes)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
host=${PEROVEX_DEMO_HOST:-127.0.0.29}
own_state=""  # the state folder of a server this script started, stopped at its end
scp=""        # the local DICOM store's listener, stopped at the end whatever ends the script
stop_own_server() {
  if [ -n "$scp" ]; then
    kill -TERM "$scp" 2>/dev/null || true
    wait "$scp" 2>/dev/null || true
    scp=""
  fi
  [ -z "$own_state" ] || python3 "$top/tools/refserver/run" stop --state "$own_state" >/dev/null 2>&1 || true
}
# Run on its own, it ends with a line of its own; under tools/demo.sh that script says how it ended.
finish() {
  local status=$?
  stop_own_server
  [ -z "$own_state" ] && return
  if ((status == 0)); then
    echo "demo: the download demo passed in $SECONDS s: both downloads arrived whole"
  else
    echo "demo: the download demo FAILED with status $status after $SECONDS s" >&2
  fi
}
trap finish EXIT

demo_download() {
  local pellum="$build/agent/app/Pellum" run="$top/tools/refserver/run"
  local work; work=$(mktemp -d "${TMPDIR:-/tmp}/perovex-demo-download.XXXXXX")
  local state=${DEMO_REFSERVER_STATE:-$work/refserver}
  if [ -z "${DEMO_REFSERVER_STATE:-}" ]; then
    own_state=$state
    python3 "$run" start --fresh --state "$state" --host "$host" --port 443 --tls --udp-port -1 >/dev/null
    echo "demo: reference server on https://$host (state $state)"
  fi
  local samples=/usr/lib/python3/dist-packages/pydicom/data/test_files/dicomdirtests/98892003
  local offer=(--folder "$samples")
  [ -n "${DEMO_UPLOAD_CODE:-}" ] && offer=(--upload "$DEMO_UPLOAD_CODE")
  local server; server=$(python3 -c 'import json,sys,urllib.parse; print(urllib.parse.urlparse(json.load(open(sys.argv[1]))["url"]).hostname)' "$state/server.json")

  # Runs the agent without a terminal: its window closes as soon as the download has ended, and
  # its exit status tells how it ended.
  run_pellum() {
    local code=$1 log=$2 status=0
    PEROVEX_REGISTRY_DIR="$work/registry" SSL_CERT_FILE="$state/certs/ca.pem" TMPDIR="$work" \
      timeout 600 "$pellum" -download "$server" 443 "$code" demo </dev/null >"$log" 2>&1 || status=$?
    ((status == 0)) || echo "demo: Pellum ended with status $status"
    grep -o "FINISHED! [^][]*" "$log" | tail -1 | sed 's/ *$//' || true
  }

  echo "demo: downloading the transfer back into a folder"
  mkdir -p "$work/folder"
  local code; code=$(python3 "$run" add-download --state "$state" "${offer[@]}" \
                       --localstorage "$work/folder" --dlloc "{localstorage}")
  run_pellum "$code" "$work/pellum-folder.log"

  echo "demo: downloading the transfer back into a local storescp"
  mkdir -p "$work/pacs"
  # storescp itself listens on every interface (it has no option to bind one address), so the
  # listening is done here, on the loopback address alone, and each association is handed to a
  # storescp of its own (its inetd mode). The port is written once the socket listens.
  python3 - "$host" "$work/pacs" "$work/storescp.port" >>"$work/storescp.log" 2>&1 <<'EOF' &
import os, signal, socket, subprocess, sys

host, folder, port_file = sys.argv[1:]
listener = socket.create_server((host, 0))
with open(port_file + ".new", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".new", port_file)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
children = []
try:
    while True:
        connection, _ = listener.accept()
        with connection:
            children.append(subprocess.Popen(["storescp", "--inetd", "-aet", "PACS", "-od", folder],
                                             stdin=connection, stdout=connection))
        children = [child for child in children if child.poll() is None]
finally:
    listener.close()
    for child in children:
        child.wait()
EOF
  scp=$!
  until [ -s "$work/storescp.port" ] || ! kill -0 "$scp" 2>/dev/null; do sleep 0.05; done
  if [ ! -s "$work/storescp.port" ]; then
    echo "demo: the local DICOM store could not listen on $host (see $work/storescp.log)" >&2
    return 1
  fi
  local port; port=$(cat "$work/storescp.port")
  code=$(python3 "$run" add-download --state "$state" "${offer[@]}" --reply callingae=PEROVEX \
           --reply calledae=PACS --reply "remotehost=$host" --reply "remoteport=$port" --reply pacsprofile=demo)
  run_pellum "$code" "$work/pellum-pacs.log"
  kill -TERM "$scp" 2>/dev/null || true
  wait "$scp" 2>/dev/null || true
  scp=""

  echo "demo: download summary"
  echo "  folder   $work/folder: $(find "$work/folder" -type f | wc -l) files"
  # Byte for byte against what was offered: the upload's files as the server rebuilt them, or
  # the sample studies (a DICOMDIR written for the folder is no offered file).
  local offered=$samples same=0
  [ -n "${DEMO_UPLOAD_CODE:-}" ] && offered=$state/transfers/$DEMO_UPLOAD_CODE/files
  python3 - "$offered" "$work/folder" <<'EOF' && same=1
import collections, hashlib, os, sys

def contents(folder):
    found = collections.Counter()
    for root, _, names in os.walk(folder):
        for name in names:
            if not name.startswith("DICOMDIR"):
                with open(os.path.join(root, name), "rb") as handle:
                    found[hashlib.sha256(handle.read()).hexdigest()] += 1
    return found

offered, received = contents(sys.argv[1]), contents(sys.argv[2])
missing = sum((offered - received).values())
extra = sum((received - offered).values())
print("           byte for byte: %d of %d offered files arrived identical%s" % (
    sum(offered.values()) - missing, sum(offered.values()),
    ", %d files match no offered file" % extra if extra else ""))
sys.exit(0 if not missing and not extra else 1)
EOF
  ((same == 1)) || echo "           DIFFERS from the offered files"
  echo "  storescp $work/pacs: $(find "$work/pacs" -type f | wc -l) images received"
  ((same == 1))
}
demo_download
