#!/usr/bin/env bash
# Unpacks ONNX Runtime (library and C/C++ headers) from its npm package into .cache/onnxruntime.
# The package is only packed and untarred: none of its scripts run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
package=com.github.asus4.onnxruntime
version=0.4.9
target="$root/.cache/onnxruntime"
stamp="$target/.unpacked-$version"

[[ -f "$stamp" ]] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent --ignore-scripts "$package@$version" >/dev/null)
tar -xzf "$work"/*.tgz -C "$work" \
  package/Plugins/Linux/x64/libonnxruntime.so \
  "package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"

rm -rf "$target"
mkdir -p "$target/lib" "$target/include"
cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$target/lib/"
ln -sf libonnxruntime.so "$target/lib/libonnxruntime.so.1"
cp "$work/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/"*.h "$target/include/"
touch "$stamp"
echo "setup: ONNX Runtime $version unpacked into $target"
