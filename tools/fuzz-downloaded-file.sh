#!/usr/bin/env bash
# Builds the libFuzzer target of the loads of a downloaded DICOM file (the server's changes, the
# conversion for a PACS, the DICOMDIR writer) with clang (AddressSanitizer, coverage) and runs it
# for the given number of seconds (default 60), with inputs up to 1 MB (a file nested some
# thousands of levels deep is a few hundred KB) and a malloc limit far below what a file can
# declare.
#   tools/fuzz-downloaded-file.sh [seconds] [jobs]
# Build folder, corpus and findings: see tools/fuzz-common.sh. Exits non-zero on a finding.
set -euo pipefail
source "$(dirname "$0")/fuzz-common.sh"
fuzz_build downloaded-file agent/output/fuzz downloaded_file_fuzz "$@"

# Seeds: small pydicom samples of several transfer syntaxes and kinds, the files that broke a load
# once (a deflated value declaring 1.45 GB, damaged directory records the toolkit throws at, in the
# data set and in the meta group), and files nested about the depth limit and far beyond it in
# each encoding.
samples=/usr/lib/python3/dist-packages/pydicom/data/test_files
for name in CT_small.dcm MR_small_implicit.dcm MR_small_bigendian.dcm rtplan.dcm JPEG2000.dcm \
    emri_small_RLE.dcm no_meta.dcm; do
  if [[ -f $samples/$name ]]; then cp "$samples/$name" "$corpus/seed-$name"; fi
done
cp "$root/win32-common/model/tests/data/deflated-syntax-after-nul.dcm" "$corpus/seed-deflated-syntax-after-nul"
fuzz_seed_damaged_records
python3 "$root/tools/fuzz-nested-seeds.py" "$corpus"

fuzz_run -max_len=1048576 -malloc_limit_mb=256
