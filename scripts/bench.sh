#!/usr/bin/env bash
# Builds and runs the benchmarks. Each ends with its ratio lines, ours / peer: both sides run in turn, round
# by round, on the same input, and a line gives the median of the round ratios, their range and the goal
# (bench/README.md). The run ends with one table of every benchmark's ratios.
#
# --build=Release (the default, in build-bench) or --build=RelWithDebInfo (the build users get from
# scripts/run.sh and CMake's default, in build-bench-rwdi) picks the build measured; the output says which,
# with its compiler flags. Every other argument goes to every benchmark: --ratio_rounds=N (more rounds on a
# busy machine), --ratio_filter=REGEX, and Google Benchmark's flags for the runs that have no peer.
set -euo pipefail
cd "$(dirname "$0")/.."

type=Release
args=()
for a in "$@"; do
  case $a in
    --build=*) type=${a#--build=} ;;
    *) args+=("$a") ;;
  esac
done
case $type in
  Release) dir=build-bench ;;
  RelWithDebInfo) dir=build-bench-rwdi ;;
  *) echo "--build is Release or RelWithDebInfo, not $type" >&2; exit 2 ;;
esac

scripts/setup.sh --bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DKEL_BENCH=ON -DKEL_TESTS=OFF
cmake --build "$dir" -j "$(nproc)"

flags=$(sed -n "s/^CMAKE_CXX_FLAGS_$(tr '[:lower:]' '[:upper:]' <<<"$type"):[A-Z]*=//p" "$dir/CMakeCache.txt")
measured="$type build ($flags; the hot kernels at -O3) in $dir"
echo "=== Measuring the $measured"

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
failed=()
for b in "$dir"/bench/bench_*; do
  # Qt's *_autogen folders sit beside the executables.
  [[ -f "$b" && -x "$b" ]] || continue
  name=$(basename "$b")
  echo "=== $name"
  if ! "$b" ${args[@]+"${args[@]}"} 2>&1 | tee "$log/$name.txt"; then failed+=("$name"); fi
done

# Every ratio line holds its goal: "<what> <median> [<lowest>–<highest>] (goal <goal>) ...".
echo
echo "=== All ratios, ours / peer (below 1: ours is faster), $measured"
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
