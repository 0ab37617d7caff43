#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, and any packages named as
# arguments (tools/install-bench-deps.sh names the benchmarks' own). Only missing packages are
# installed; the package lists are refreshed first when something is missing.
set -euo pipefail

# clang's fuzzer and sanitizer runtimes (libclang-rt-dev) are only recommended by clang.
packages=(
  cmake g++ make pkg-config clang libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libdcmtk-dev dcmtk
  zlib1g-dev libdeflate-dev libbz2-dev libjsoncpp-dev libssl-dev uuid-dev
  libisofs-dev libburn-dev xorriso
  libcairo2-dev libpango1.0-dev fonts-dejavu-core fonts-noto-cjk
  fonts-tlwg-loma-ttf fonts-hanazono fonts-symbola
  python3 python3-pydicom python3-pytest python3-pyte locales
  openssl curl socat tinyproxy bzip2 iproute2
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# tinyproxy is started by the tests that need it, never as a system service.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now tinyproxy >/dev/null 2>&1 || true; fi
