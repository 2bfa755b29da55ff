#!/usr/bin/env bash
# Builds and runs every test twice: the full build (Qt layers, deliverables, tests), then the same whole
# project as a Debug build under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer.
#
# Every test has a home of its own in the build folder. The suite itself runs in a fresh home as well, which
# must be unchanged afterwards: a test that wrote into the home it was started with would have written into
# the user's (settings, the toolkit's QtProject.conf, caches), and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
# setup.sh has installed every outside decoder the tests compare with: a missing one fails its test
# instead of skipping it (tests/outside_tools.h).
export KEL_TEST_ALL=1

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.config" "$home/.local/share" "$home/.local/state" "$home/.cache"
# Every entry with its type, size, mode and time of change: a file written and removed again shows too.
snapshot() { (cd "$home" && find . -printf '%p %y %s %m %T@\n' | LC_ALL=C sort); }
fresh=$(snapshot)
# ctest in the fresh home; afterwards the home must be as it was.
run_tests() {
  local status=0
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state \
    XDG_CACHE_HOME=$home/.cache ctest "$@" || status=$?
  if [[ "$(snapshot)" != "$fresh" ]]; then
    echo "The tests changed the home they were started with (the user's home, outside this script):" >&2
    diff <(echo "$fresh") <(snapshot) >&2 || true
    exit 1
  fi
  return $status
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
run_tests --test-dir build --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEL_WITH_QT=ON -DKEL_SANITIZE=ON
cmake --build build-asan -j "$jobs"
# intercept_tls_get_addr=0: on a host with a display the sanitizer runtime's own __tls_get_addr hook can
# crash at exit inside libraries the toolkit loads there; the fault is the runtime's, not ours.
# tests/lsan.supp names the system libraries whose lifetime caches LeakSanitizer reports.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 \
LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
