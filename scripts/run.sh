#!/usr/bin/env bash
# Installs what is missing, builds, and starts the bridge. Without arguments
# it serves TCP port 8081 with stdio as its serial endpoint (no hardware
# needed): type into it, and connect with e.g. `socat - TCP:127.0.0.1:8081`.
# With arguments they are the bridge's own options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_TARGET=serbridge bash scripts/build.sh build >/dev/null
if [ $# -eq 0 ]; then
  set -- -lp 8081 -f -
fi
exec build/serbridge "$@"
