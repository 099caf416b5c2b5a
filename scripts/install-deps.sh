#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests, the format check and the demo need and the
# machine lacks. Options add what the hand-run tools need:
#   --bench   the benchmarks (-DINSTALLER_BENCH=ON): Google Benchmark and Xlib's headers
#   --fuzz    the fuzz targets (tests/fuzz/run.sh): clang with its libFuzzer and sanitizer runtimes
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libcurl4-openssl-dev curl
  libgtest-dev googletest
  xvfb xauth x11-utils xdotool xclip x11-apps openbox
  fonts-dejavu-core fonts-wine fonts-liberation
  binutils
  clang-format git
)

for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(libbenchmark-dev libx11-dev) ;;
    --fuzz) packages+=(clang libclang-rt-dev) ;;
    *) echo "usage: $0 [--bench] [--fuzz]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
