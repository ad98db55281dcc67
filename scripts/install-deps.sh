#!/usr/bin/env bash
# Installs what the bridge needs to build and test on Debian 12. Safe to run
# again: only missing packages are fetched.
set -euo pipefail
packages=(cmake g++ make pkg-config libssl-dev openssl libgtest-dev libgmock-dev
          python3 python3-websockets socat util-linux)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
