#!/usr/bin/env bash
# A download from the reference server into a folder, the agent against curl, for one or more
# builds side by side in one run (as root: the server listens on HOST:443 with TLS).
#
#   bash bench/refserver-download/run.sh --builds A[,B...] [--runs 3] [--files 60] [--frames 10]
#        [--host 127.0.0.58] [--block-size N] [--work /tmp/perovex-bench-refserver-download]
#
# Each build folder holds agent/app/Pellum (and bench/transfer/bench_studies; the first build that
# has it makes the inputs). The inputs are --files CT images of --frames 512x512 slices each (about
# 5.2 MB an image, 315 MB in all), kept in the work folder for the next run. Run by run, the builds
# take turns: each run offers the folder as a new download into a fresh output folder and times
# `Pellum -download` to its exit (status 0 and "FINISHED!" in its log; the first run of a build
# checks the output byte for byte against the inputs), then a new download code of the same folder
# and one curl that fetches all its blocks (/dl/CODE/N) over one kept connection into /dev/null.
# The server keeps connections open between requests (--keep-alive) so that curl can reuse one;
# the agent's requests are served as before. Its state folder is in /dev/shm: the server's storage
# is not what is measured. Prints the medians, the throughput ratio agent/curl (curl s / agent s),
# the same ratio of the fastest runs and the load at the start and the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
refserver=$top/tools/refserver/run
helper=$here/helper.py

builds="" runs=3 files=60 frames=10 host=127.0.0.58 block_size="" work=/tmp/perovex-bench-refserver-download
usage() { sed -n '5,6p' "$0" | sed 's/^# *//' >&2; exit 2; }
while (($#)); do
  case $1 in
    --builds) builds=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --files) files=${2:?}; shift 2 ;;
    --frames) frames=${2:?}; shift 2 ;;
    --host) host=${2:?}; shift 2 ;;
    --block-size) block_size=${2:?}; shift 2 ;;
    --work) work=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$builds" ] || usage
[[ $runs =~ ^[1-9][0-9]*$ && $files =~ ^[1-9][0-9]*$ && $frames =~ ^[1-9][0-9]*$ ]] ||
  { echo "run.sh: --runs, --files and --frames take a positive number" >&2; exit 2; }
IFS=, read -r -a build_list <<<"$builds"
studies=""
for build in "${build_list[@]}"; do
  [ -x "$build/agent/app/Pellum" ] || { echo "run.sh: no agent/app/Pellum in $build" >&2; exit 2; }
  [ -n "$studies" ] || [ ! -x "$build/bench/transfer/bench_studies" ] || studies=$build/bench/transfer/bench_studies
done
[ -n "$studies" ] || { echo "run.sh: no build holds bench/transfer/bench_studies (-DPEROVEX_BENCH=ON)" >&2; exit 2; }
command -v curl >/dev/null || { echo "run.sh: curl is missing: run tools/install-bench-deps.sh" >&2; exit 2; }
if python3 -c 'import socket,sys; socket.create_connection((sys.argv[1], 443), timeout=1)' "$host" 2>/dev/null; then
  echo "run.sh: $host:443 is taken by another program: choose another --host" >&2
  exit 2
fi

mkdir -p "$work"
state="" scratch=""
finish() {
  local status=$?
  [ -z "$state" ] || python3 "$refserver" stop --state "$state" >/dev/null 2>&1 || true
  [ -z "$state" ] || rm -rf "$state"
  [ -z "$scratch" ] || rm -rf "$scratch"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

load_start=$(uptime)
echo "run.sh: making the inputs with $studies"
source_folder=$(python3 "$helper" inputs "$studies" "$files" "$frames" "$work")
source_bytes=$(du -sb "$source_folder" | cut -f1)

state=$(mktemp -d "${PEROVEX_BENCH_STATE_DIR:-/dev/shm}/perovex-bench-refserver-download.XXXXXX")
scratch=$(mktemp -d "$work/run.XXXXXX")
python3 "$refserver" start --fresh --state "$state" --host "$host" --port 443 --tls --udp-port -1 \
  --keep-alive >/dev/null
ca=$state/certs/ca.pem
server=$(python3 -c 'import json,sys,urllib.parse; print(urllib.parse.urlparse(json.load(open(sys.argv[1]))["url"]).hostname)' "$state/server.json")
echo "run.sh: reference server on https://$server, $files images, $source_bytes bytes, $runs runs"

offer() {  # offer OUTPUT: a new download of the inputs into OUTPUT; prints its code
  local extra=()
  [ -z "$block_size" ] || extra=(--block-size "$block_size")
  python3 "$refserver" add-download --state "$state" --folder "$source_folder" --localstorage "$1" \
    --dlloc "{localstorage}" "${extra[@]}"
}

# run_agent BUILD RUN: one download by the agent, its seconds to its exit appended to results.
run_agent() {
  local build=$1 run=$2 home=$scratch/agent out=$scratch/out
  rm -rf "$home" "$out"
  mkdir -p -m 0700 "$home" "$home/registry" "$home/tmp" "$home/run"
  mkdir -p "$out"
  local code; code=$(offer "$out")
  local status=0 started=$EPOCHREALTIME
  PEROVEX_REGISTRY_DIR=$home/registry SSL_CERT_FILE=$ca TMPDIR=$home/tmp XDG_RUNTIME_DIR=$home/run \
    timeout 900 "$build/agent/app/Pellum" -download "$server" 443 "$code" user </dev/null >"$home/log" 2>&1 ||
    status=$?
  local ended=$EPOCHREALTIME
  if ((status != 0)) || ! grep -q "FINISHED!" "$home/log"; then
    echo "run.sh: $build: Pellum ended with status $status without FINISHED! (log $work/failed.log)" >&2
    cp "$home/log" "$work/failed.log"
    exit 1
  fi
  if ((run == 1)); then
    python3 "$helper" same "$source_folder" "$out" | sed "s|^|run.sh: $build: |" || {
      echo "run.sh: $build: the download's output differs from the inputs" >&2
      exit 1
    }
  fi
  rm -rf "$state/downloads/$code" "$out"
  echo "$build $run agent $(python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$started" "$ended")" >>"$scratch/results"
}

# run_curl BUILD RUN: one curl of all blocks of a new code over one connection.
run_curl() {
  local build=$1 run=$2
  local code; code=$(offer "$scratch/unused")
  local arguments=()
  while read -r url; do arguments+=(-o /dev/null "$url"); done < <(python3 "$helper" blocks "$state" "$code")
  local started=$EPOCHREALTIME
  curl -sS --fail --cacert "$ca" -w '%{num_connects}\n' "${arguments[@]}" >"$scratch/connects"
  local ended=$EPOCHREALTIME
  local connects; connects=$(awk '{ n += $1 } END { print n }' "$scratch/connects")
  ((connects == 1)) || echo "run.sh: curl opened $connects connections for ${#arguments[@]} arguments" >&2
  rm -rf "$state/downloads/$code"
  echo "$build $run curl $(python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$started" "$ended")" >>"$scratch/results"
}

: >"$scratch/results"
for ((run = 1; run <= runs; run++)); do
  # Alternate which build goes first, run by run.
  order=("${build_list[@]}")
  if ((run % 2 == 0)); then
    order=()
    for ((i = ${#build_list[@]} - 1; i >= 0; i--)); do order+=("${build_list[i]}"); done
  fi
  for build in "${order[@]}"; do
    run_agent "$build" "$run"
    run_curl "$build" "$run"
    echo "run.sh: run $run $build: $(grep "^$build $run " "$scratch/results" | awk '{ printf "%s %s s  ", $3, $4 }')"
  done
done
load_end=$(uptime)

echo
echo "$files images, $source_bytes bytes; median of $runs runs; agent/curl = curl s / agent s (throughput ratio);"
echo "best = the same ratio of the fastest agent run and the fastest curl run"
python3 "$helper" table "$scratch/results"
echo "load at start:$load_start"
echo "load at end:  $load_end"
