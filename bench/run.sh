#!/usr/bin/env bash
# Benchmark entry point: installs the peers (socat, ser2net, websockify,
# openssl), builds the release bridge and the bench's lean clients, then runs
# the suite (bench/bench.py) and writes the report.
#   bash bench/run.sh            full run (~20 min on 2 cores)
#   bash bench/run.sh --quick    short run (~5 min)
#   bash bench/run.sh --crosscheck [--pin] [--rounds N] [--out FILE]
#                                W1 K=1 and W3 again with a lean C++ harness
# Every other option goes to bench/bench.py (see --help), e.g.
#   --out FILE  --rounds N  --only 'W1 unix,W3,slow,ws,tls'  --no-bridge  --strict
set -euo pipefail
cd "$(dirname "$0")/.."
PY=/usr/bin/python3   # Debian's interpreter, not the first python3 on PATH

PEERS=(socat ser2net websockify openssl)

install_peers() {
  local missing=() p
  for p in "${PEERS[@]}"; do command -v "$p" >/dev/null || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null; }
}

build_bridge() {
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null &&
    cmake --build build-release -j2 --target serbridge >/dev/null
}

build_crosscheck() {
  cmake --build build-release -j2 --target crosscheck >/dev/null
}

build_fanout() {
  cmake --build build-release -j2 --target fanout >/dev/null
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
build_fanout || echo "warning: fan-out client build failed: no slow, ws and tls scenarios" >&2
exec "$PY" bench/bench.py "${extra[@]}" "$@"
