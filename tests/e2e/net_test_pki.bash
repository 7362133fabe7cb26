#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate signed by it:
#   bash net_test_pki.bash DIR [SAN]
# DIR gets ca.pem, server.pem and server.key. SAN defaults to "IP:127.0.0.1".
#   bash net_test_pki.bash DIR SAN OTHER_SAN
# also makes a second certificate from the same authority for OTHER_SAN: other.pem, other.key.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/failed_step.bash"
dir=$1
san=${2:-IP:127.0.0.1}
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days 2 -subj "/CN=node-agent test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server.key -out server.csr -subj "/CN=node-agent test server" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl
if [ -n "${3:-}" ]; then
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout other.key -out other.csr -subj "/CN=node-agent other test server" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > other.ext
  openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile other.ext -out other.pem 2>/dev/null
  rm -f other.csr other.ext ca.srl
fi
