#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints our figures next to a peer's, measured in the same run, and the
# ratios of the two. The run ends with one table of every benchmark's ratios. Arguments go to every benchmark
# (say --benchmark_repetitions=5 for medians).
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

# Every ratio line ends in its goal: "<what> <ratio> (goal <goal>)".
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
