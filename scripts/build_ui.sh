#!/usr/bin/env bash
# Builds the front end into OUT_DIR (type check, then the production bundle), installing its npm
# packages from the lockfile first when they are missing. Used by the native build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out_dir=$1
source "$root/scripts/node_packages.sh"
node_package_dirs=(ui)
install_node_packages
cd "$root/ui"
npm run --silent build -- --outDir "$out_dir" --emptyOutDir --logLevel warn
