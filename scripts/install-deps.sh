#!/usr/bin/env bash
# Installs what the bridge needs to build and test on Debian 12 (or, with
# arguments, just those packages). Safe to run again: only missing packages
# are fetched.
set -euo pipefail
packages=(
  # build
  cmake g++ make pkg-config libssl-dev openssl libgtest-dev libgmock-dev
  # end-to-end tests: peers and tools
  python3 python3-websockets socat util-linux strace chromium
  # a private hosts file for the resolver tests (a name of both families)
  libnss-wrapper
  # package test: the package, its man page and its unit
  dpkg-dev lintian mandoc man-db groff-base systemd
  # fuzz targets of the parsers (clang's libFuzzer)
  clang libclang-rt-14-dev
)
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
