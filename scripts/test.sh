#!/usr/bin/env bash
# Builds and runs every test: the full build (Qt layers, deliverables, tests) and a sanitizer build
# (AddressSanitizer + UndefinedBehaviorSanitizer) of the Qt-free libraries and their tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
# setup.sh has installed every outside decoder the tests compare with: a missing one fails its test
# instead of skipping it (tests/outside_tools.h).
export KEL_TEST_ALL=1

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEL_WITH_QT=OFF -DKEL_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
