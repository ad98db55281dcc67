#!/usr/bin/env bash
# Makes the certificates of the bridge's TLS, each file readable by its owner
# only, in the current directory or at the path given with -o:
#   scripts/make-cert.sh [-o path] [-f] [name|address...]
#     a self-signed server certificate and its key in one PEM file
#     (serbridge.pem) for trying TLS out; it names 127.0.0.1, ::1 and every
#     name or IPv4 or IPv6 address given.
#   scripts/make-cert.sh -a [-o path] [-f] [name]
#     an authority for client certificates: its certificate in
#     serbridge-ca.pem, which a server that is to require client
#     certificates holds, and its key beside it in serbridge-ca.key, which
#     signs them and never goes to the bridge.
#   scripts/make-cert.sh -c name [-A ca.pem] [-o path] [-f]
#     a client certificate for name (its common name), signed by the
#     authority of ca.pem (default serbridge-ca.pem) with the key beside it,
#     and its key, in one PEM file (name.pem): what a client presents, and
#     what a bridge in client mode reads as serbridge-client.pem.
# An existing file is kept unless -f is given. No key is ever printed.
set -euo pipefail

usage() {
  echo "usage: $0 [-o path] [-f] [name|address...]" >&2
  echo "       $0 -a [-o path] [-f] [name]" >&2
  echo "       $0 -c name [-A ca.pem] [-o path] [-f]" >&2
  exit 2
}

fail() {
  echo "make-cert: $*" >&2
  exit "${code:-2}"
}

mode=server out="" force=0 client="" ca=serbridge-ca.pem
while getopts "o:fac:A:h" opt; do
  case $opt in
    o) out=$OPTARG ;;
    f) force=1 ;;
    a) mode=ca ;;
    c) mode=client client=$OPTARG ;;
    A) ca=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))

# The key of an authority lies beside its certificate: x.pem, x.key.
key_of() { echo "${1%.pem}.key"; }

# Refuses to replace a file that is there, unless -f.
keep_existing() {
  for f in "$@"; do
    if [ -e "$f" ] && [ "$force" -ne 1 ]; then
      code=1 fail "$f exists; -f replaces it"
    fi
  done
}

# Everything is made owner-only from the first byte, in a directory next to
# the target, and moved into place whole.
start_work() {
  umask 077
  work=$(mktemp -d "$(dirname -- "$1")/.make-cert.XXXXXX")
  trap 'rm -rf -- "$work"' EXIT
}

# openssl with its chatter kept, and shown only when it fails.
quiet_openssl() {
  openssl "$@" 2>"$work/log" || {
    cat "$work/log" >&2
    exit 1
  }
}

# Writes the request configuration: the subject's common name, then the
# extensions of the kind of certificate.
write_config() {
  printf '[req]\ndistinguished_name = name\nx509_extensions = ext\nprompt = no\n' >"$work/req.cnf"
  printf '[name]\nCN = %s\n[ext]\n' "$1" >>"$work/req.cnf"
  shift
  printf '%s\n' "$@" >>"$work/req.cnf"
}

# The subjectAltName of a server certificate: the loopback addresses and
# every name or address given.
server_names() {
  local alt="IP:127.0.0.1,IP:::1" name
  for name in "$@"; do
    if [[ $name =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]]; then
      alt+=",IP:$name"
    elif [[ $name =~ ^\[?[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\]?$ ]]; then
      name=${name#\[}
      alt+=",IP:${name%\]}"
    elif [[ $name =~ ^[A-Za-z0-9*]([A-Za-z0-9.*-]*[A-Za-z0-9])?$ ]]; then
      alt+=",DNS:$name"
    else
      fail "'$name' is neither a host name nor an IP address"
    fi
  done
  echo "$alt"
}

make_server() {
  out=${out:-serbridge.pem}
  local alt
  alt=$(server_names "$@")
  keep_existing "$out"
  start_work "$out"
  write_config serbridge "basicConstraints = critical, CA:FALSE" \
    "keyUsage = critical, digitalSignature, keyEncipherment" \
    "extendedKeyUsage = serverAuth" "subjectKeyIdentifier = hash" "subjectAltName = $alt"
  quiet_openssl req -x509 -new -config "$work/req.cnf" -newkey rsa:2048 -nodes -sha256 \
    -days 365 -keyout "$work/key.pem" -out "$work/cert.pem"
  cat "$work/cert.pem" "$work/key.pem" >"$work/both.pem"
  mv -f -- "$work/both.pem" "$out"
  echo "made $out: a self-signed certificate and its private key, readable by its owner only"
  openssl x509 -in "$out" -noout -subject -enddate -ext subjectAltName
}

make_ca() {
  [ $# -le 1 ] || usage
  out=${out:-serbridge-ca.pem}
  [[ $out == *.pem ]] || fail "the authority's file must end in .pem (its key goes to .key)"
  local key
  key=$(key_of "$out")
  keep_existing "$out" "$key"
  start_work "$out"
  write_config "${1:-serbridge client authority}" "basicConstraints = critical, CA:TRUE, pathlen:0" \
    "keyUsage = critical, keyCertSign, cRLSign" "subjectKeyIdentifier = hash"
  quiet_openssl req -x509 -new -config "$work/req.cnf" -newkey ec \
    -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 1825 \
    -keyout "$work/key.pem" -out "$work/cert.pem"
  mv -f -- "$work/key.pem" "$key"
  mv -f -- "$work/cert.pem" "$out"
  echo "made $out (the authority's certificate, for the server) and $key (its key:" \
    "keep it off the bridge), readable by their owner only"
  openssl x509 -in "$out" -noout -subject -enddate
}

make_client() {
  [ $# -eq 0 ] || usage
  [[ $client =~ ^[A-Za-z0-9]([A-Za-z0-9._@-]*[A-Za-z0-9])?$ ]] ||
    fail "'$client' is no client name: letters, digits and . _ @ - only"
  out=${out:-$client.pem}
  local key
  key=$(key_of "$ca")
  [ -r "$ca" ] && [ -r "$key" ] || code=1 fail "no authority: $ca and $key are needed (make them with -a)"
  keep_existing "$out"
  start_work "$out"
  write_config "$client" "basicConstraints = critical, CA:FALSE" \
    "keyUsage = critical, digitalSignature" "extendedKeyUsage = clientAuth" \
    "subjectKeyIdentifier = hash" "authorityKeyIdentifier = keyid"
  quiet_openssl req -x509 -new -config "$work/req.cnf" -newkey ec \
    -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 365 -CA "$ca" -CAkey "$key" \
    -keyout "$work/key.pem" -out "$work/cert.pem"
  cat "$work/cert.pem" "$work/key.pem" >"$work/both.pem"
  mv -f -- "$work/both.pem" "$out"
  echo "made $out: a client certificate signed by $ca and its private key, readable by its owner only"
  openssl x509 -in "$out" -noout -subject -issuer -enddate
}

case $mode in
  server) make_server "$@" ;;
  ca) make_ca "$@" ;;
  client) make_client "$@" ;;
esac
