#!/usr/bin/env bash
# Builds the libFuzzer targets (the opening request, the client frames, a
# Telnet client's stream, the console page's requests and control messages,
# the address and network texts, the Origin check) with clang, ASan and UBSan
# in build-fuzz and runs each for the given seconds:
#   scripts/fuzz.sh [seconds]      (default 30)
# Fails on any finding; the input that found it is kept in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

# clang 14 and its runtime libraries; libclang-rt-14-dev carries libFuzzer
# (libclang_rt.fuzzer), which -fsanitize=fuzzer links.
bash scripts/install-deps.sh clang libclang-rt-14-dev cmake make libssl-dev
# The console page is built into the program too (see install-deps.sh).
command -v npm >/dev/null 2>&1 || bash scripts/install-deps.sh npm

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DFUZZ=ON -DSANITIZE=address -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_handshake fuzz_decrypt fuzz_telnet fuzz_http fuzz_control fuzz_address fuzz_origin >/dev/null

# UBSan findings end the run like ASan's.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
status=0
for target in handshake decrypt telnet http control address origin; do
  corpus=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  log=build-fuzz/fuzz_$target.log
  mkdir -p "$corpus" "$findings"
  dict=()
  [ -f "tests/fuzz/$target.dict" ] && dict=(-dict="tests/fuzz/$target.dict")
  if ! "build-fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$findings/" "${dict[@]}" "$corpus" "tests/fuzz/seeds/$target" >"$log" 2>&1; then
    status=1
    echo "fuzz_$target: FINDING (log $log, input in $findings/)"
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -20 || tail -30 "$log"
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  echo "fuzz_$target: ${execs:-?} executions in ${seconds} s"
done
exit $status
