#!/usr/bin/env bash
# Installs what the bridge needs on Debian 12. Safe to run again: only
# missing packages are fetched.
#   scripts/install-deps.sh            everything: building, running and testing
#   scripts/install-deps.sh --run      only what building and running need
#   scripts/install-deps.sh PKG...     just those packages
#   scripts/install-deps.sh --print [--run]   only print the package list
# When another apt or dpkg holds its lock, this waits for it (up to 10
# minutes) instead of failing.
set -euo pipefail
build_and_run=(cmake g++ make pkg-config libssl-dev openssl)
# The build takes the console page's terminal library from npm: the npm that
# is there (Node.js from NodeSource ships its own, and its nodejs package
# conflicts with Debian's npm), else Debian's npm package.
if ! command -v npm >/dev/null 2>&1; then
  build_and_run+=(npm)
fi
packages=(
  "${build_and_run[@]}" libgtest-dev libgmock-dev
  # end-to-end tests: peers and tools
  python3 python3-websockets socat util-linux strace chromium
  # remote port control: the RFC 2217 client of the end-to-end tests
  python3-serial
  # a private hosts file for the resolver tests (a name of both families)
  libnss-wrapper
  # package test: the package, its man page and its unit
  dpkg-dev lintian mandoc man-db groff-base systemd
  # fuzz targets of the parsers (clang's libFuzzer)
  clang libclang-rt-14-dev
)
print=0
if [ "${1:-}" = --print ]; then
  print=1
  shift
fi
if [ "${1:-}" = --run ]; then
  packages=("${build_and_run[@]}")
elif [ $# -gt 0 ]; then
  packages=("$@")
fi

source "$(dirname "$0")/apt.sh"

if [ $print -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq "${missing[@]}"
fi
