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

# Explicit options: the run command configures the same folder without tests.
build_and_test build -DQUISTAL_BUILD_TESTS=ON -DQUISTAL_BUILD_BENCHMARKS=ON
# Leak detection stays on; only the process-long allocations of libraries that are not ours
# (ONNX Runtime, WebKit, fontconfig) are silenced, by name, in scripts/lsan.supp, and one false
# report that WebKit's script engine draws from our instrumented copy of a libstdc++ function,
# in scripts/ubsan.supp.
# Unoptimised with line tables only: a quarter of the compile time of an optimised build, and
# the sanitizers still report every fault with its source line.
LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
  UBSAN_OPTIONS="print_stacktrace=1:suppressions=$root/scripts/ubsan.supp" \
  build_and_test build-sanitize -DQUISTAL_SANITIZE=ON -DQUISTAL_BUILD_TESTS=ON -DQUISTAL_BUILD_BENCHMARKS=OFF \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1"

run_node_checks
# The executable embeds the page's build output; build it as CI would ship it.
(cd ui && npm run build)
# The built page in WebKitGTK, the shell's engine, with a stand-in bridge: layout, scrolling,
# focus and loading below /app, which jsdom cannot show.
(cd ui && xvfb-run -a -s "-screen 0 1920x1080x24" npm run test:webkit)

# The real application in its window, driven through WebKitWebDriver under Xvfb; screenshots of
# every screen land in build/e2e-artifacts.
rm -rf build/e2e-artifacts
xvfb-run -a -s "-screen 0 1600x1000x24" python3 tests/e2e/e2e_test.py \
  --app build/src/app/quistal --models build/test-models --artifacts build/e2e-artifacts
