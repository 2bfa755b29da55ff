#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints our figures next to a peer's, measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_BENCH=ON -DKEL_TESTS=OFF
cmake --build build-bench -j "$(nproc)"
for b in build-bench/bench/bench_*; do
  [[ -x "$b" ]] && "$b" "$@"
done
