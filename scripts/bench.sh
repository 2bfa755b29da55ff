#!/usr/bin/env bash
# Builds and runs the benchmarks. Each ends with its ratio lines, ours / peer: both sides run in turn, round
# by round, on the same input, and a line gives the median of the round ratios, their range and the goal
# (bench/README.md). The run ends with one table of every goal line: the median of the runs' figures, each
# run's figure, and whether the median holds the goal.
#
# --build=Release (the default, in build-bench) or --build=RelWithDebInfo (the build users get from
# scripts/run.sh and CMake's default, in build-bench-rwdi) picks the build measured; the output says which,
# with its compiler flags. --runs=N (default 3) runs every benchmark N times, one after another, all of them
# each time: a stall of the machine then lands in one run of a line, not in all of them. Every other argument
# goes to every benchmark: --ratio_rounds=N (more rounds on a busy machine), --ratio_filter=REGEX, and Google
# Benchmark's flags for the runs that have no peer.
set -euo pipefail
cd "$(dirname "$0")/.."

type=Release
runs=3
args=()
for a in "$@"; do
  case $a in
    --build=*) type=${a#--build=} ;;
    --runs=*) runs=${a#--runs=} ;;
    *) args+=("$a") ;;
  esac
done
case $type in
  Release) dir=build-bench ;;
  RelWithDebInfo) dir=build-bench-rwdi ;;
  *) echo "--build is Release or RelWithDebInfo, not $type" >&2; exit 2 ;;
esac
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "--runs is a whole number from 1, not $runs" >&2; exit 2; }

scripts/setup.sh --bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DKEL_BENCH=ON -DKEL_TESTS=OFF
cmake --build "$dir" -j "$(nproc)"

flags=$(sed -n "s/^CMAKE_CXX_FLAGS_$(tr '[:lower:]' '[:upper:]' <<<"$type"):[A-Z]*=//p" "$dir/CMakeCache.txt")
measured="$type build ($flags; the hot kernels at -O3) in $dir"
echo "=== Measuring the $measured, $runs run(s)"

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
failed=()
for ((run = 1; run <= runs; ++run)); do
  for b in "$dir"/bench/bench_*; do
    # Qt's *_autogen folders sit beside the executables.
    [[ -f "$b" && -x "$b" ]] || continue
    name=$(basename "$b")
    echo "=== $name, run $run of $runs"
    if ! "$b" ${args[@]+"${args[@]}"} 2>&1 | tee "$log/$name.$run.txt"; then failed+=("$name (run $run)"); fi
  done
done

# A goal line is "<what>  <figure>[ unit]  [<lowest>–<highest>]  (goal <goal>) ...", the range only on ratio
# lines. The table gives each line's median over the runs; a goal of "<= x", "< x", ">= x", "> x" or a bare
# number (equal to it) is checked against that median, any other goal ("report") is not.
echo
echo "=== Every goal line, ours / peer (below 1: ours is faster), the median of $runs run(s), $measured"
for f in "$log"/*.1.txt; do
  name=$(basename "$f" .1.txt)
  echo "--- $name"
  for ((run = 1; run <= runs; ++run)); do
    grep -E '\(goal [^)]*\)' "$log/$name.$run.txt" | sed "s/^/$run\t/" || true
  done
done | awk -F'\t' '
  function median(list, n,   sorted, i, j, t) {
    for (i = 1; i <= n; ++i) sorted[i] = list[i] + 0
    for (i = 2; i <= n; ++i)
      for (j = i; j > 1 && sorted[j - 1] > sorted[j]; --j) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
    return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
  }
  function holds(value, goal,   bound) {
    if (match(goal, /^(<=|<|>=|>)? *-?[0-9.]+([eE][-+]?[0-9]+)?( [a-z]+)?$/) == 0) return ""
    bound = goal; sub(/^(<=|<|>=|>) */, "", bound); bound += 0
    if (goal ~ /^<=/) return value <= bound
    if (goal ~ /^</) return value < bound
    if (goal ~ /^>=/) return value >= bound
    if (goal ~ /^>/) return value > bound
    return value == bound
  }
  function flush(   k, w, n, m, verdict, figures, i, shown) {
    for (k = 1; k <= count; ++k) {
      w = order[k]; n = seen[w]; figures = ""
      for (i = 1; i <= n; ++i) { list[i] = value[w, i]; figures = figures (i > 1 ? ", " : "") value[w, i] }
      if (failedline[w]) { printf "%-72s failed in %d run(s)  (goal %s)  MISSED\n", w, failedline[w], goal[w]; ++missed; continue }
      m = median(list, n)
      # An odd count of runs has a run whose figure is the median: print it as that run printed it.
      shown = sprintf("%.4g", m)
      for (i = 1; i <= n; ++i) if (list[i] + 0 == m) { shown = list[i]; break }
      verdict = holds(m, goal[w])
      if (verdict == "0") ++missed
      printf "%-72s %9s  (goal %s)  runs %s%s\n", w, shown, goal[w], figures, verdict == "" ? "" : verdict ? "  holds" : "  MISSED"
    }
    count = 0; delete order; delete seen; delete value; delete goal; delete failedline
  }
  /^--- / { flush(); print; next }
  {
    line = $2
    g = line; sub(/.*\(goal /, "", g); sub(/\).*/, "", g)
    if (line ~ / failed: /) { w = line; sub(/ +failed: .*/, "", w); if (!(w in seen)) { order[++count] = w; seen[w] = 0 } ++failedline[w]; goal[w] = g; next }
    head = line; sub(/ +(\[[^]]*\] +)?\(goal .*/, "", head)
    if (match(head, / +-?[0-9.]+([eE][-+]?[0-9]+)?( [a-z]+)?$/) == 0) next
    w = substr(head, 1, RSTART - 1); fig = substr(head, RSTART); sub(/^ +/, "", fig); sub(/ [a-z]+$/, "", fig)
    if (!(w in seen)) { order[++count] = w; seen[w] = 0 }
    value[w, ++seen[w]] = fig; goal[w] = g
  }
  END {
    flush()
    print ""
    if (missed) print missed " goal line(s) missed"; else print "Every goal line holds"
  }'
if ((${#failed[@]})); then
  echo "Failed: ${failed[*]}" >&2
  exit 1
fi
