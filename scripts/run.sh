#!/usr/bin/env bash
# Installs every dependency, builds Quistal and starts it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
source scripts/node_packages.sh
install_node_packages
if [[ -f ui/package.json ]]; then
  (cd ui && npm run build)
fi
cmake -S . -B build -G Ninja -DQUISTAL_BUILD_TESTS=OFF -DQUISTAL_BUILD_BENCHMARKS=OFF
cmake --build build -j "$(nproc)"

if [[ -x build/src/app/quistal ]]; then
  exec build/src/app/quistal "$@"
fi
echo "Quistal: the native core and the front end are built; the application window is not there yet."
