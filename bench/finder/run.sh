#!/usr/bin/env bash
# The control's memory over a search of many DICOM files: for each count, a folder of that many
# small DICOM files (100 images a study, 20 a series) is searched by the control in halvyn-host,
# and the host's peak resident size is printed with the growth per file between the counts.
# Usage: bench/finder/run.sh BUILD [COUNT...]   (default counts: 0 1000 5000 20000)
# BUILD holds halvyn-host, halvyn-regsvr and libPerovex.Halvyn.so (targets halvyn-host,
# halvyn-regsvr, Perovex.Halvyn). Everything it makes lives in one temporary folder, removed at the end.
set -euo pipefail
build=${1:?usage: bench/finder/run.sh BUILD [COUNT...]}
shift
exec python3 "$(dirname "$0")/run.py" --build "$build" "$@"
