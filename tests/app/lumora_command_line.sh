#!/usr/bin/env bash
# The program as a shell starts it without a display: --help and --version answer and end with 0; a start
# says in one line that there is no display and ends with 1; an X display that does not answer is told too,
# with 1, not a toolkit's abort.
# Usage: lumora_command_line.sh <lumora>
set -uo pipefail
lumora=$1
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
failed=0
fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$out"; echo "--- stderr"; cat "$err"; failed=1; }

# Runs lumora with its arguments in a session without any display; sets status.
run() {
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" timeout 20 "$lumora" "${args[@]}" >"$out" 2>"$err" || status=$?
}

# arguments | status | first line of stdout (a pattern)
while IFS='|' read -r arguments want first; do
  read -ra args <<<"$arguments"
  run
  [[ $status -eq $want ]] || { fail "lumora $arguments ended with $status, not $want"; continue; }
  line=$(head -n 1 "$out")
  [[ $line =~ $first ]] || fail "lumora $arguments: the first line is \"$line\""
  [[ ! -s "$err" ]] || fail "lumora $arguments wrote errors"
done <<'CASES'
--help|0|^Usage: lumora \[options\]$
-h|0|^Usage: lumora
--version|0|^Lumora [0-9]+\.[0-9]+$
-v|0|^Lumora [0-9]
-platform xcb --version|0|^Lumora [0-9]
CASES
grep -q -- '--version' <(args=(--help); run; cat "$out") || fail "the help does not name --version"

# No display: one line that says so, status 1, nothing on stdout.
args=()
run
[[ $status -eq 1 ]] || fail "without a display lumora ended with $status, not 1"
[[ $(wc -l <"$err") -eq 1 ]] && grep -q '^lumora: no display' "$err" || fail "without a display the message is not one line"
[[ ! -s "$out" ]] || fail "without a display lumora wrote to stdout"

# A display that nobody answers (no server on it): told, status 1.
run DISPLAY=:7397
[[ $status -eq 1 ]] || fail "with a display that does not answer lumora ended with $status, not 1"
grep -q '^lumora: the display :7397 does not answer$' "$err" || fail "with a display that does not answer the reason is missing"

[[ $failed -eq 0 ]] && echo "lumora answers its command line and tells a missing display"
exit $failed
