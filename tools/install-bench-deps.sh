#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build's packages: nginx, the fast server peer that
# the transfer benchmarks start on a loopback address themselves, and iproute2 (ip, tc), with which
# the link benchmarks make and shape their network namespaces. Where systemd runs, the system's
# nginx service is stopped and disabled.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/install-deps.sh" nginx iproute2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true; fi
