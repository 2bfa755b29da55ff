#!/usr/bin/env bash
# Lumora end to end on a virtual display: started through scripts/run.sh as a user would (with its own
# settings folder and simulated board), live for a few seconds with auto save on, closed through its Exit
# command; then started again, live, and ended by SIGTERM as a desktop logout ends it. Every saved file
# must be complete, numbered without gaps over both runs, and hold the simulator's picture as an
# independent decoder reads it; the stored next number must follow the last file; the screenshot must
# not be blank; the window carries the program's icon.
# Usage: e2e_lumora.sh <source dir> <build dir> <camera folder>
set -euo pipefail
src=$1 build=$2 cameras=$3

for tool in xvfb-run xdotool xprop import /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
if [[ -z "${LUMORA_E2E_DISPLAY:-}" ]]; then
  export LUMORA_E2E_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

work=$(mktemp -d)
runpid=""
cleanup() {
  [[ -n "$runpid" ]] && kill "$runpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export KELBROOK_REGISTRY_DIR="$work/settings"
mkdir -p -m 0700 "$KELBROOK_REGISTRY_DIR" "$work/shots"
printf 'cameras = %s\n[board]\ntype = 8\nname = Expert\nmodule = 8\n' "$cameras" >"$work/boards.conf"
export MULTICAM_SIM_CONFIG="$work/boards.conf"
# One stored channel on connector M with auto save on: 320 x 240 grey at 10 frames a second.
cat >"$KELBROOK_REGISTRY_DIR/HKLM.reg" <<EOF
KELBROOK-REGISTRY 1
[SOFTWARE\\Kelbrook\\Lumora\\0\\10]
"AutoCreate"="1"
"Channel"="-2146762753"
"ConfigPath"="E2EMONO.cam"
"AutoSave"="1"
"AutoIndex"="1"
"AutoPath"="$work/shots/"
"AutoPrefix"="E2E"
EOF

# Starts Lumora through run.sh (which sets it live) and waits for the window and for file number $1.
start_and_wait_for() {
  LUMORA_BUILD_DIR="$build" LUMORA_SKIP_BUILD=1 "$src/scripts/run.sh" >>"$work/run.log" 2>&1 &
  runpid=$!
  window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Lumora: ' | head -n 1) || true
  [[ -n "$window" ]] || { echo "FAIL: no Lumora window"; cat "$work/run.log"; exit 1; }
  local file
  file=$(printf '%s/shots/E2E%07d.bmp' "$work" "$1")
  for _ in $(seq 1 200); do
    [[ -e "$file" ]] && break
    sleep 0.1
  done
  [[ -e "$file" ]] || { echo "FAIL: no live frames saved up to $1"; cat "$work/run.log"; exit 1; }
}

# Waits for run.sh (and so Lumora) to end; its status must be 0.
wait_for_end() {
  local status=0
  timeout 30 bash -c "while kill -0 $runpid 2>/dev/null; do sleep 0.1; done" || { echo "FAIL: Lumora did not close ($1)"; exit 1; }
  wait "$runpid" || status=$?
  runpid=""
  [[ $status -eq 0 ]] || { echo "FAIL: run.sh ended with $status ($1)"; cat "$work/run.log"; exit 1; }
}

# First run: a few seconds live, then File > Exit by its key.
start_and_wait_for 5
# The caption as the window system shows it: the board's name and nothing after it.
caption=$(xdotool getwindowname "$window")
[[ "$caption" == "Lumora: Expert" ]] || { echo "FAIL: the window's caption is \"$caption\""; exit 1; }
# The program's own icon reaches the window system (the toolkit gives none of its own to the window).
# (Read whole: a reader that stops at the first line would break xprop's pipe.)
icon=$(xprop -id "$window" _NET_WM_ICON || true)
[[ $icon == "_NET_WM_ICON(CARDINAL) = "* ]] || { echo "FAIL: the window has no icon"; exit 1; }
sleep 3
import -window root "$work/screen.png"
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key --clearmodifiers ctrl+x
wait_for_end "Exit"
first=$(ls "$work/shots" | wc -l)

# Second run: it goes on after the first run's files; a logout's SIGTERM ends it through Exit.
start_and_wait_for $((first + 5))
lumora=$(xdotool getwindowpid "$window")
kill -TERM "$lumora"
wait_for_end "SIGTERM"
grep -q '"AutoIndex"="'$(($(ls "$work/shots" | wc -l) + 1))'"' "$KELBROOK_REGISTRY_DIR/HKLM.reg" ||
  { echo "FAIL: the stored next number does not follow the last file"; grep AutoIndex "$KELBROOK_REGISTRY_DIR/HKLM.reg"; exit 1; }

/usr/bin/python3 - "$work" "$first" <<'EOF'
import os, re, sys
from PIL import Image
work, first = sys.argv[1], int(sys.argv[2])
shots = os.path.join(work, "shots")
names = sorted(os.listdir(shots))
numbers = []
for name in names:
    m = re.fullmatch(r"E2E(\d{7})\.bmp", name)
    assert m, f"unexpected file {name}"
    numbers.append(int(m.group(1)))
assert len(numbers) >= 20, f"only {len(numbers)} frames saved"
assert numbers == list(range(1, len(numbers) + 1)), f"numbers with gaps: {numbers}"
w, h = 320, 240
for name, number in zip(names, numbers):
    with Image.open(os.path.join(shots, name)) as im:
        im.load()
        assert im.size == (w, h) and im.mode in ("L", "P"), (name, im.size, im.mode)
        px = im.convert("L").tobytes()
    # Frames count from 0 in each run; the first run's are numbered from 1, the second's after them.
    frame = number - 1 if number <= first else number - first - 1
    stamp = px[0] | px[1] << 8 | px[2] << 16 | px[3] << 24
    assert stamp == frame, f"{name}: frame {stamp}, expected {frame}"
    for y in (0, 1, h // 2, h - 1):
        for x in range(4 if y == 0 else 0, w):
            if px[y * w + x] != (x + y + frame) % 256:
                raise AssertionError(f"{name}: pixel ({x},{y}) is {px[y * w + x]}")
with Image.open(os.path.join(work, "screen.png")) as screen:
    colours = screen.convert("RGB").getcolors(maxcolors=1 << 20)
    assert colours is None or len(colours) > 16, "the screenshot is blank"
print(f"{len(numbers)} frames saved without gaps over two runs ({first} in the first)")
EOF
