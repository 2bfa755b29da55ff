#!/usr/bin/env bash
# Builds and runs the benchmarks. Each ends with its ratio lines, ours / peer: both sides run in turn, round
# by round, on the same input, and a line gives the median of the round ratios, their range and the goal
# (bench/README.md). The run ends with one table of every benchmark's ratios. Arguments go to every
# benchmark: --ratio_rounds=N (more rounds on a busy machine), --ratio_filter=REGEX, and Google Benchmark's
# flags for the runs that have no peer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_BENCH=ON -DKEL_TESTS=OFF
cmake --build build-bench -j "$(nproc)"

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
failed=()
for b in build-bench/bench/bench_*; do
  # Qt's *_autogen folders sit beside the executables.
  [[ -f "$b" && -x "$b" ]] || continue
  name=$(basename "$b")
  echo "=== $name"
  if ! "$b" "$@" 2>&1 | tee "$log/$name.txt"; then failed+=("$name"); fi
done

# Every ratio line holds its goal: "<what> <median> [<lowest>–<highest>] (goal <goal>) ...".
echo
echo "=== All ratios, ours / peer (below 1: ours is faster)"
for f in "$log"/*.txt; do
  lines=$(grep -E '\(goal [^)]*\)' "$f" || true)
  [[ -n "$lines" ]] || continue
  echo "--- $(basename "$f" .txt)"
  echo "$lines"
done
if ((${#failed[@]})); then
  echo "Failed: ${failed[*]}" >&2
  exit 1
fi
