#!/usr/bin/env bash
# Builds and runs every test twice: the full build (Qt layers, deliverables, tests), then the same whole
# project as a Debug build under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer.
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

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEL_WITH_QT=ON -DKEL_SANITIZE=ON
cmake --build build-asan -j "$jobs"
# intercept_tls_get_addr=0: on a host with a display the sanitizer runtime's own __tls_get_addr hook can
# crash at exit inside libraries the toolkit loads there; the fault is the runtime's, not ours.
# tests/lsan.supp names the system libraries whose lifetime caches LeakSanitizer reports.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 \
LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
