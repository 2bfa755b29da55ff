#!/usr/bin/env bash
# Lumora installed as a desktop program: `cmake --install` into a fresh folder gives bin/lumora, which runs
# from there, a desktop entry that desktop-file-validate accepts and that starts it, and the icon the entry
# names in the hicolor theme: a scalable one and PNG sizes, each as large as its folder says.
# Usage: lumora_install.sh <build dir>
set -uo pipefail
build=$1
command -v desktop-file-validate >/dev/null ||
  { echo "FAIL: desktop-file-validate is missing (scripts/setup.sh installs desktop-file-utils)"; exit 1; }
[[ -x /usr/bin/python3 ]] && /usr/bin/python3 -c 'import PIL' 2>/dev/null ||
  { echo "FAIL: PIL is missing (scripts/setup.sh installs python3-pil)"; exit 1; }

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 ||
  { echo "FAIL: the install failed"; cat "$prefix.log"; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

entry="$prefix/share/applications/lumora.desktop"
[[ -f "$entry" ]] || { echo "FAIL: no desktop entry in share/applications"; exit 1; }
desktop-file-validate "$entry" || fail "desktop-file-validate refuses the entry"
value() { sed -n "s/^$1=//p" "$entry" | head -n 1; }
exec=$(value Exec) icon=$(value Icon)
[[ -x "$prefix/bin/${exec%% *}" ]] || fail "the entry starts \"$exec\", which is not the installed program"
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/lumora" --version) ||
  fail "the installed program does not run"
[[ $version == "Lumora "* ]] || fail "the installed program's version is \"$version\""

theme="$prefix/share/icons/hicolor"
[[ -f "$theme/scalable/apps/$icon.svg" ]] || fail "no scalable icon $icon.svg"
/usr/bin/python3 - "$theme" "$icon" <<'PY' || failed=1
import sys, xml.etree.ElementTree as ET
from PIL import Image
theme, icon = sys.argv[1], sys.argv[2]
root = ET.parse(f"{theme}/scalable/apps/{icon}.svg").getroot()
assert root.tag == "{http://www.w3.org/2000/svg}svg", f"the scalable icon is no SVG: {root.tag}"
for size in (16, 22, 24, 32, 48, 64, 128, 256):
    path = f"{theme}/{size}x{size}/apps/{icon}.png"
    with Image.open(path) as im:
        im.load()
        if im.format != "PNG" or im.size != (size, size):
            sys.exit(f"FAIL: {path} is {im.format} {im.size}")
        if im.mode != "RGBA" or im.getextrema()[3][1] == 0:
            sys.exit(f"FAIL: {path} shows nothing")
PY

[[ $failed -eq 0 ]] && echo "the desktop entry and the icon are installed"
exit $failed
