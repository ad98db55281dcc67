#!/usr/bin/env bash
# Makes a self-signed certificate and its private key for trying the bridge's
# TLS out, both in one PEM file that only its owner can read: serbridge.pem
# in the current directory, or the path given with -o.
#   scripts/make-cert.sh [-o path] [-f] [name|address...]
# The certificate names 127.0.0.1, ::1 and every name or IPv4 or IPv6
# address given.
# An existing file is kept unless -f is given. The key is never printed.
set -euo pipefail

usage() {
  echo "usage: $0 [-o path] [-f] [name|address...]" >&2
  exit 2
}

out=serbridge.pem
force=0
while getopts "o:fh" opt; do
  case $opt in
    o) out=$OPTARG ;;
    f) force=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))

if [ -e "$out" ] && [ "$force" -ne 1 ]; then
  echo "make-cert: $out exists; -f replaces it" >&2
  exit 1
fi

alt="IP:127.0.0.1,IP:::1"
for name in "$@"; do
  if [[ $name =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]]; then
    alt+=",IP:$name"
  elif [[ $name =~ ^\[?[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\]?$ ]]; then
    name=${name#\[}
    alt+=",IP:${name%\]}"
  elif [[ $name =~ ^[A-Za-z0-9*]([A-Za-z0-9.*-]*[A-Za-z0-9])?$ ]]; then
    alt+=",DNS:$name"
  else
    echo "make-cert: '$name' is neither a host name nor an IP address" >&2
    exit 2
  fi
done

# Everything is made owner-only from the first byte, in a directory next to
# the target, and moved into place whole.
umask 077
dir=$(dirname -- "$out")
work=$(mktemp -d "$dir/.make-cert.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

cat >"$work/req.cnf" <<EOF
[req]
distinguished_name = name
x509_extensions = server
prompt = no
[name]
CN = serbridge
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
subjectAltName = $alt
EOF

openssl req -x509 -new -config "$work/req.cnf" -newkey rsa:2048 -nodes -sha256 -days 365 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/log" || {
  cat "$work/log" >&2
  exit 1
}
cat "$work/cert.pem" "$work/key.pem" >"$work/both.pem"
chmod 600 "$work/both.pem"
mv -f -- "$work/both.pem" "$out"

echo "made $out: a self-signed certificate and its private key, readable by its owner only"
openssl x509 -in "$out" -noout -subject -enddate -ext subjectAltName
