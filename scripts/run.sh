#!/usr/bin/env bash
# Installs what is missing (Debian 12), builds Lumora, and starts it on the simulated frame grabber: on a
# fresh machine two channels of the simulated Expert board open (a grey and a Bayer colour camera) and the
# active one goes live.
#
# Settings are the usual ones ($KELBROOK_REGISTRY_DIR, else $XDG_CONFIG_HOME/kelbrook or ~/.config/kelbrook);
# the two channels are stored only when no settings exist yet, so later runs keep what the user chose.
# LUMORA_BUILD_DIR picks the build folder (default build); LUMORA_SKIP_BUILD=1 starts the program already built.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LUMORA_BUILD_DIR:-build}

if [[ "${LUMORA_SKIP_BUILD:-0}" != 1 ]]; then
  scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target lumora -j "$(nproc)"
fi
program="$build/app/lumora"
[[ -x "$program" ]] || { echo "No program at $program" >&2; exit 1; }

if [[ -z "${DISPLAY:-}" ]]; then
  echo "No X display: start this from a desktop session, or without one: xvfb-run -a $0" >&2
  exit 1
fi

settings=${KELBROOK_REGISTRY_DIR:-}
if [[ -z "$settings" ]]; then
  if [[ "${XDG_CONFIG_HOME:-}" == /* ]]; then settings="$XDG_CONFIG_HOME/kelbrook"; else settings="$HOME/.config/kelbrook"; fi
fi
store="$settings/HKLM.reg"
if [[ ! -e "$store" ]]; then
  # Board 0 of the simulator is an Expert board: connector M (0x800AFFFF) gets the grey camera, A
  # (0x800BFFFF) the Bayer one, whose pattern code 1 is the window's "Green, Blue" (mode 2).
  mkdir -p -m 0700 "$settings"
  tmp=$(mktemp "$settings/.HKLM.reg.XXXXXX")
  cat >"$tmp" <<'EOF'
KELBROOK-REGISTRY 1
[SOFTWARE\Kelbrook\Lumora\0\10]
"AutoCreate"="1"
"Channel"="-2146762753"
"ConfigPath"="KBM640.cam"
[SOFTWARE\Kelbrook\Lumora\0\11]
"AutoCreate"="1"
"Channel"="-2146697217"
"ConfigPath"="KBC640B.cam"
"BayerMode"="2"
EOF
  chmod 0600 "$tmp"
  mv -n "$tmp" "$store"
  rm -f "$tmp"
  echo "Stored two simulated channels in $store"
fi

"$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' INT TERM
# Live on the active channel, as Alt+L does (needs xdotool; without it press Live or All Live).
if command -v xdotool >/dev/null; then
  if window=$(timeout 30 xdotool search --sync --onlyvisible --pid "$pid" --name '^Lumora: ' 2>/dev/null | head -n 1) &&
    [[ -n "$window" ]]; then
    sleep 1  # the channels open right after the window first shows
    # Without a window manager there is no activation; focusing is enough then.
    xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window" 2>/dev/null || true
    xdotool key --clearmodifiers alt+l 2>/dev/null || true
  fi
fi
wait "$pid"
