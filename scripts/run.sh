#!/usr/bin/env bash
# Installs what is missing, builds, and starts the bridge. Without arguments
# it serves TCP port 8081 with stdio as its serial endpoint (no hardware
# needed): type into it, and connect with e.g. `socat - TCP:127.0.0.1:8081`.
# With arguments they are the bridge's own options. It installs only what
# building and running need (scripts/test.sh installs the test tools), and
# builds only the bridge: build/serbridge.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --run
BUILD_TARGET=serbridge bash scripts/build.sh build -DBUILD_TESTING=OFF >/dev/null
if [ $# -eq 0 ]; then
  set -- -lp 8081 -f -
fi
exec build/serbridge "$@"
