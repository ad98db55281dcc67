#!/usr/bin/env bash
# Builds the libFuzzer targets (the opening request, the client frames, a
# Telnet client's stream, the console page's requests and control messages,
# the address and network texts, the Origin check) with clang, ASan and UBSan
# in a build folder (build-fuzz unless told) and runs each for the given
# seconds:
#   scripts/fuzz.sh [seconds [folder]]      (default 30 build-fuzz)
# A folder that is already configured keeps its options (scripts/test.sh
# fuzzes in its clang ASan + UBSan folder, which builds the tests too).
# Fails on any finding; the input that found it is kept in <folder>/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
dir=${2:-build-fuzz}

# clang 14 and its runtime libraries; libclang-rt-14-dev carries libFuzzer
# (libclang_rt.fuzzer), which -fsanitize=fuzzer links.
bash scripts/install-deps.sh clang libclang-rt-14-dev cmake make libssl-dev
# The console page is built into the program too (see install-deps.sh).
command -v npm >/dev/null 2>&1 || bash scripts/install-deps.sh npm

fresh=()
[ -f "$dir/CMakeCache.txt" ] || fresh=(-DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DFUZZ=ON -DSANITIZE=address "${fresh[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz_handshake fuzz_decrypt fuzz_telnet fuzz_http fuzz_control fuzz_address fuzz_origin >/dev/null

# UBSan findings end the run like ASan's.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
targets=(handshake decrypt telnet http control address origin)

# One target's run; its log and any finding stay in the folder.
fuzz_one() {
  local target=$1
  local corpus=$dir/corpus/$target findings=$dir/findings/$target
  mkdir -p "$corpus" "$findings"
  local dict=()
  [ -f "tests/fuzz/$target.dict" ] && dict=(-dict="tests/fuzz/$target.dict")
  "$dir/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "${dict[@]}" "$corpus" "tests/fuzz/seeds/$target" \
    >"$dir/fuzz_$target.log" 2>&1
}

# As many targets at a time as there are cores, each for the full time.
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do
    wait -n || true
  done
  (if fuzz_one "$target"; then echo 0; else echo 1; fi >"$dir/fuzz_$target.status") &
done
wait

status=0
for target in "${targets[@]}"; do
  log=$dir/fuzz_$target.log
  if [ "$(cat "$dir/fuzz_$target.status")" != 0 ]; then
    status=1
    echo "fuzz_$target: FINDING (log $log, input in $dir/findings/$target/)"
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -20 || tail -30 "$log"
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  echo "fuzz_$target: ${execs:-?} executions in ${seconds} s"
done
exit $status
