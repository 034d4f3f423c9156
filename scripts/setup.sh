#!/usr/bin/env bash
# Installs every dependency of Quistal on Debian 12 (run as root). Safe to run again:
# packages already present are left alone and ONNX Runtime is unpacked only once.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

debian_packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  clang-19 libclang-rt-19-dev libgtest-dev libgmock-dev libbenchmark-dev libvips-tools
  libsqlite3-dev libsimdjson-dev libicu-dev libonig-dev libbrotli-dev brotli
  libjpeg62-turbo-dev libpng-dev libgif-dev libtiff-dev libwebp-dev libstb-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth dbus-x11 x11-utils fonts-wqy-microhei
  libavif-bin
  python3 python3-onnx python3-numpy
  nodejs npm
)

missing=()
for package in "${debian_packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
# nodejs and npm may come from elsewhere on a developer machine; accept working binaries.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for package in "${missing[@]}"; do
    [[ "$package" == nodejs || "$package" == npm ]] || filtered+=("$package")
  done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

"$root/scripts/fetch_onnxruntime.sh"
