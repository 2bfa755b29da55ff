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
  # zlib as an independent decoder of the deflate tests
  zlib1g-dev
  # running the windows without a display
  xvfb xauth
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
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
