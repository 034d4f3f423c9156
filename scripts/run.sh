#!/usr/bin/env bash
# Installs every dependency, builds Quistal and starts it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
source scripts/node_packages.sh
install_node_packages
# The build packs the front end into the executable (it runs the front end's build itself).
cmake -S . -B build -G Ninja -DQUISTAL_BUILD_TESTS=OFF -DQUISTAL_BUILD_BENCHMARKS=OFF
cmake --build build -j "$(nproc)"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "Quistal is built as build/src/app/quistal, but there is no display to open its window on." >&2
  exit 1
fi
exec build/src/app/quistal "$@"
