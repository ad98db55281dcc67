#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once on a normal
# build, once on a ThreadSanitizer build and once on an AddressSanitizer +
# UndefinedBehaviorSanitizer build; then a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DBUILD_TESTING=ON
(cd build && ctest --output-on-failure -j2)

bash scripts/build.sh build-tsan -DSANITIZE=thread -DBUILD_TESTING=ON
# TSan needs the address space layout it knows: run without randomisation.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
(cd build-tsan && setarch "$(uname -m)" -R ctest --output-on-failure -j2)

bash scripts/build.sh build-asan -DSANITIZE=address -DBUILD_TESTING=ON
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
(cd build-asan && ctest --output-on-failure -j2)

bash scripts/fuzz.sh 20
