#!/bin/sh
# Makes the dev vendor's TLS material: a throwaway CA (its key is discarded at once) and a server
# certificate for 127.0.0.1 and localhost signed by it.
set -eu
out="$1"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
  -keyout "$tmp/ca-key.pem" -out "$tmp/ca.pem" -subj "/CN=Halvern dev vendor CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$tmp/server-key.pem" -out "$tmp/server.csr" -subj "/CN=localhost" 2>/dev/null
printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > "$tmp/ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca-key.pem" -CAcreateserial \
  -days 825 -extfile "$tmp/ext" -out "$tmp/server.pem" 2>/dev/null
chmod 644 "$tmp/ca.pem" "$tmp/server.pem"
mv "$tmp/server-key.pem" "$out/server-key.pem"
mv "$tmp/server.pem" "$out/server.pem"
mv "$tmp/ca.pem" "$out/ca.pem"
