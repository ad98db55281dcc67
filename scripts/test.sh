#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once on a normal
# build, once on a ThreadSanitizer build and once on a clang AddressSanitizer
# + UndefinedBehaviorSanitizer build, which also builds the fuzz targets
# (libFuzzer is clang's) for a short run of each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The three builds share one npm ci of the console page's terminal library.
page_npm=-DPAGE_NPM_DIR=$PWD/build-npm
# The end-to-end scripts spend most of their time waiting on the bridge and
# its peers, and hold their own ports and ptys: one more at a time than
# there are cores keeps the machine busy.
jobs=$(($(nproc) + 1))

bash scripts/build.sh build -DBUILD_TESTING=ON "$page_npm"
(cd build && ctest --output-on-failure -j"$jobs")

# Under a sanitizer every process is slow to start: one ctest entry per
# GoogleTest executable instead of one per case.
bash scripts/build.sh build-tsan -DSANITIZE=thread -DBUILD_TESTING=ON -DTEST_EACH_CASE=OFF \
  "$page_npm"
# TSan needs the address space layout it knows: run without randomisation.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
(cd build-tsan && setarch "$(uname -m)" -R ctest --output-on-failure -j"$jobs")

bash scripts/build.sh build-asan -DCMAKE_CXX_COMPILER=clang++ -DSANITIZE=address -DFUZZ=ON \
  -DBUILD_TESTING=ON -DTEST_EACH_CASE=OFF "$page_npm"
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
(cd build-asan && ctest --output-on-failure -j"$jobs")

bash scripts/fuzz.sh 20 build-asan
