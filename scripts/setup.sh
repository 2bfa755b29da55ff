#!/usr/bin/env bash
# Installs, on Debian 12, the packages that the build, the tests and (with --bench) the benchmarks need.
# Only missing packages are installed; nothing happens when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev
  # independent decoders and encoders the tests compare against
  imagemagick libtiff-tools netpbm pngcheck libjpeg-turbo-progs python3 python3-pil python3-numpy python3-opencv
  # rasterising printed PDF files
  poppler-utils
  # zlib as an independent decoder of the deflate tests
  zlib1g-dev
  # running the windows without a display, and driving them as a user would (xprop reads what a window shows)
  xvfb xauth xdotool x11-utils
  # checking the installed desktop entry
  desktop-file-utils
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(libbenchmark-dev libopencv-dev zlib1g-dev libdeflate-dev libpng-dev libjpeg62-turbo-dev libtiff-dev)
fi
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  # Package names and versions are Debian 12's; elsewhere say what is needed rather than guess.
  os_id="" os_version="" os_name="an unknown system"
  if [[ -r /etc/os-release ]]; then
    os_id=$(. /etc/os-release && echo "${ID:-}")
    os_version=$(. /etc/os-release && echo "${VERSION_ID:-}")
    os_name=$(. /etc/os-release && echo "${PRETTY_NAME:-$os_id $os_version}")
  fi
  if [[ "$os_id" != "debian" || "$os_version" != "12" ]] || ! command -v apt-get >/dev/null; then
    echo "This script installs packages on Debian 12 only; this is $os_name." >&2
    echo "Install these Debian 12 packages, or your system's equivalents, then run it again:" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "Run as root or install sudo to install: ${missing[*]}" >&2; exit 1; }
    # sudo drops the caller's environment: pass the setting on the command line, or apt may stop at a question.
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
