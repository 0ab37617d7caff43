#!/bin/sh
# C-STORE of small DICOM files, side by side in one run (three rounds):
#   - DCMTK's storescu into a storescp, both with Nagle's algorithm off (TCP_NODELAY=1): the peer
#     figure;
#   - CStoreJob into a storescp left as it comes (Nagle on): the agent's own socket has to keep
#     the exchange free of waits;
#   - storescu into that default storescp, for reference (first round only);
#   - the same files as a PACS download takes them into that default storescp (unpacked from blocks
#     into a staging folder, stored block by block, the staging removed): with each staged file
#     synced as before ("durable") and without ("staged"), in alternating order.
# Usage: run_cstore_bench.sh BUILD_DIR [FILES]   (FILES defaults to 500)
set -eu
BUILD=${1:?build folder configured with -DPEROVEX_BENCH=ON}
COUNT=${2:-500}
SAMPLES=/usr/lib/python3/dist-packages/pydicom/data/test_files
WORK=$(mktemp -d)
SCP_DEFAULT=
SCP_NODELAY=
trap 'for p in $SCP_DEFAULT $SCP_NODELAY; do kill "$p" 2>/dev/null; done; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/source" "$WORK/received-default" "$WORK/received-nodelay"
i=0
while [ $i -lt "$COUNT" ]; do
  for name in CT_small.dcm MR_small.dcm; do
    [ $i -lt "$COUNT" ] || break
    cp "$SAMPLES/$name" "$WORK/source/$i.dcm"
    i=$((i + 1))
  done
done
dcmodify -q -nb -gin "$WORK"/source/*.dcm   # a new SOP instance for every file

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_listening() {
  python3 - "$1" <<'EOF'
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
EOF
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

PORT_DEFAULT=$(free_port)
storescp -aet PACS -od "$WORK/received-default" "$PORT_DEFAULT" 2>>"$WORK/scp.log" &
SCP_DEFAULT=$!
PORT_NODELAY=$(free_port)
TCP_NODELAY=1 storescp -aet PACS -od "$WORK/received-nodelay" "$PORT_NODELAY" 2>>"$WORK/scp.log" &
SCP_NODELAY=$!
wait_listening "$PORT_DEFAULT"
wait_listening "$PORT_NODELAY"
export TMPDIR="$WORK"   # keep the client's log files out of the way

echo "files: $COUNT (CT_small/MR_small, new SOP instances)"
for round in 1 2 3; do
  start=$(now_ms)
  TCP_NODELAY=1 storescu -aec PACS 127.0.0.1 "$PORT_NODELAY" "$WORK"/source/*.dcm
  peer=$(( $(now_ms) - start ))
  plain=
  if [ "$round" = 1 ]; then   # waits about 90 ms a file: once is enough
    start=$(now_ms)
    storescu -aec PACS 127.0.0.1 "$PORT_DEFAULT" "$WORK"/source/*.dcm
    plain="| storescu into default storescp $(( $(now_ms) - start )) ms "
  fi
  rm -rf "$WORK/send"; cp -r "$WORK/source" "$WORK/send"
  start=$(now_ms)
  "$BUILD/bench/cstore/cstore_bench" 127.0.0.1 "$PORT_DEFAULT" PACS "$WORK/send" > "$WORK/bench.out"
  ours=$(( $(now_ms) - start ))
  echo "round $round: storescu (Nagle off both ends) ${peer} ms ${plain}" \
       "| CStoreJob into default storescp ${ours} ms ($(tail -n 1 "$WORK/bench.out"))" \
       "| ratio $(echo "scale=2; $ours / $peer" | bc)"
  if [ $((round % 2)) = 1 ]; then modes="durable staged"; else modes="staged durable"; fi
  for mode in $modes; do
    rm -rf "$WORK/send"; cp -r "$WORK/source" "$WORK/send"
    start=$(now_ms)
    "$BUILD/bench/cstore/cstore_bench" 127.0.0.1 "$PORT_DEFAULT" PACS "$WORK/send" "$mode" > "$WORK/bench.out"
    ours=$(( $(now_ms) - start ))
    echo "round $round: download to the PACS, $mode: ${ours} ms ($(tail -n 1 "$WORK/bench.out"))" \
         "| ratio to storescu $(echo "scale=2; $ours / $peer" | bc)"
  done
done
