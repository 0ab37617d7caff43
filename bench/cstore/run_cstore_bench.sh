#!/bin/sh
# C-STORE of 500 real DICOM files to one storescp: CStoreJob against DCMTK's storescu, same files,
# same peer, one run each (three rounds). Usage: run_cstore_bench.sh BUILD_DIR
set -eu
BUILD=${1:?build folder configured with -DPEROVEX_BENCH=ON}
SAMPLES=/usr/lib/python3/dist-packages/pydicom/data/test_files
WORK=$(mktemp -d)
trap 'kill $SCP 2>/dev/null; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/source" "$WORK/received"
i=0
while [ $i -lt 500 ]; do
  for name in CT_small.dcm MR_small.dcm; do
    [ $i -lt 500 ] || break
    cp "$SAMPLES/$name" "$WORK/source/$i.dcm"
    i=$((i + 1))
  done
done
dcmodify -q -nb -gin "$WORK"/source/*.dcm   # a new SOP instance for every file
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
storescp -aet PACS -od "$WORK/received" "$PORT" &
SCP=$!
sleep 1
export TMPDIR="$WORK"   # keep the client's log files out of the way
for round in 1 2 3; do
  rm -rf "$WORK/send"; cp -r "$WORK/source" "$WORK/send"
  start=$(date +%s%N)
  storescu -aec PACS 127.0.0.1 "$PORT" "$WORK"/send/*.dcm
  scu=$(( ($(date +%s%N) - start) / 1000000 ))
  start=$(date +%s%N)
  "$BUILD/bench/cstore/cstore_bench" 127.0.0.1 "$PORT" PACS "$WORK/send" > "$WORK/bench.out"
  ours=$(( ($(date +%s%N) - start) / 1000000 ))
  echo "round $round: storescu ${scu} ms, CStoreJob ${ours} ms ($(tail -n 1 "$WORK/bench.out")), ratio $(echo "scale=2; $ours / $scu" | bc)"
done
