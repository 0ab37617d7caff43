#!/usr/bin/env bash
# Makes a test CA and a server certificate for localhost, 127.0.0.1 and 127.0.0.2..127.0.0.254.
# Usage: make-certs.sh OUTDIR [ADDRESS...]
#          -> OUTDIR/ca.pem (give it to clients as SSL_CERT_FILE), OUTDIR/server.pem, OUTDIR/server.key;
#             the server certificate also names each ADDRESS (an IP address, or else a host name).
# Nothing is made again when the three files are already there.
set -euo pipefail
out=${1:?usage: make-certs.sh OUTDIR [ADDRESS...]}
shift
mkdir -p "$out"
cd "$out"
# One maker at a time per folder, so parallel test fixtures never mix two sets.
exec 9>.lock
flock 9
if [[ -s ca.pem && -s server.pem && -s server.key ]]; then
  exit 0
fi
work=$(mktemp -d "./.certs.XXXXXX")
trap 'rm -rf "$work"' EXIT
san="DNS:localhost,IP:127.0.0.1"
for i in $(seq 2 254); do san+=",IP:127.0.0.$i"; done
for extra in "$@"; do
  if [[ $extra =~ ^[0-9.]+$ || $extra == *:* ]]; then san+=",IP:$extra"; else san+=",DNS:$extra"; fi
done
curve=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${curve[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 3650 \
  -subj "/CN=Perovex Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req "${curve[@]}" -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=localhost" \
  2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
  "$san" >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/server.pem" -days 3650 -extfile "$work/server.ext" 2>/dev/null
# Publish the three files at once, so a concurrent reader never sees half a set.
mv "$work/server.key" server.key
mv "$work/server.pem" server.pem
mv "$work/ca.pem" ca.pem
