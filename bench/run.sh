#!/usr/bin/env bash
# Benchmark entry point: installs the peers (socat, ser2net), builds the
# release bridge, then runs the suite (bench/bench.py) and writes the report.
#   bash bench/run.sh            full run (~10-15 min on 2 cores)
#   bash bench/run.sh --quick    short run (~2 min)
#   bash bench/run.sh --crosscheck [--pin] [--rounds N] [--out FILE]
#                                W1 K=1 and W3 again with a lean C++ harness
# Every other option goes to bench/bench.py (see --help), e.g.
#   --out FILE  --rounds N  --only 'W1 unix,W3'  --no-bridge  --strict
set -euo pipefail
cd "$(dirname "$0")/.."
PY=/usr/bin/python3   # Debian's interpreter, not the first python3 on PATH

install_peers() {
  command -v socat >/dev/null && command -v ser2net >/dev/null && return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq socat ser2net >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq socat ser2net >/dev/null; }
}

build_bridge() {
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null &&
    cmake --build build-release -j2 --target serbridge >/dev/null
}

build_crosscheck() {
  cmake --build build-release -j2 --target crosscheck >/dev/null
}

install_peers
if [ "${1:-}" = --crosscheck ]; then
  shift
  build_bridge && build_crosscheck
  exec "$PY" bench/crosscheck.py "$@"
fi
extra=()
if ! build_bridge; then
  echo "warning: release build failed: running without serbridge" >&2
  extra+=(--no-bridge)
fi
exec "$PY" bench/bench.py "${extra[@]}" "$@"
