#!/usr/bin/env bash
# The agent's finder beside the header check of the same files (find | xargs dcmftest) in one
# run, and the growth of both image searches (the finder's and the control's) with one series of
# N and of 2N images (linear: a ratio near 2). Give two builds to see before and after side by side.
# Usage: bench/finder/run-speed.sh [LABEL=]BUILD... [--images N] [--studies N] [--others N]
#        [--series N] [--runs N]    (defaults: 20000 images in 200 studies, 30000 other files,
#        series of 16000, 3 runs)
# Each BUILD is configured with -DPEROVEX_BENCH=ON and holds finder_bench, halvyn-host,
# halvyn-regsvr and libPerovex.Halvyn.so (targets finder_bench, halvyn-host, halvyn-regsvr,
# Perovex.Halvyn). Everything it makes lives in one temporary folder, removed at the end.
set -euo pipefail
[[ $# -ge 1 ]] || { sed -n 2,10p "$0"; exit 2; }
exec python3 "$(dirname "$0")/speed.py" "$@"
