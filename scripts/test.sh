#!/usr/bin/env bash
# Installs every dependency, builds, and runs every test: the native tests in a normal and in
# a sanitizer (address + undefined) build, then the front-end and tool checks.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/setup.sh
source scripts/node_packages.sh
install_node_packages

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

build_and_test build
# Leak detection stays on; only ONNX Runtime's own allocations at exit are silenced, by name.
# Unoptimised with line tables only: a quarter of the compile time of an optimised build, and
# the sanitizers still report every fault with its source line.
LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test build-sanitize -DQUISTAL_SANITIZE=ON -DQUISTAL_BUILD_BENCHMARKS=OFF \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1"

run_node_checks
# The executable embeds the page's build output; build it as CI would ship it.
(cd ui && npm run build)
