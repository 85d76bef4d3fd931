#!/usr/bin/env bash
# Makes the glintbox npm package (clients/node) with `npm pack`: the module,
# its types and, per platform, glintbox with its runtime library in the
# install layout, stripped:
#   platforms/linux-x64/bin/glintbox     platforms/linux-x64/lib/glintbox/libonnxruntime.so.1
#   platforms/linux-arm64/...            (the same)
#   platforms/win32-x64/glintbox.exe     platforms/win32-x64/onnxruntime.dll
# from the native build (build/), the ARM cross build (build-arm64/,
# scripts/cross-arm64.sh) and the Windows one (build-win/,
# scripts/cross-windows.sh); scripts/test.sh --all builds all three and runs
# this. The version is the CMake project's.
#   npm-pack.sh [OUT]    writes OUT/glintbox-<version>.tgz (default: build-npm/)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-npm}")
for build in build build-arm64 build-win; do
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "npm-pack: no $build/ (build it first: scripts/build.sh, scripts/cross-arm64.sh, scripts/cross-windows.sh)" >&2
    exit 1
  fi
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/glintbox
mkdir -p "$stage"
cp clients/node/package.json clients/node/index.js clients/node/index.d.ts clients/node/README.md \
  LICENSE THIRD_PARTY_NOTICES "$stage/"
# package.json takes the project's version.
node -e 'const fs = require("fs"); const file = process.argv[1];
         const pkg = JSON.parse(fs.readFileSync(file, "utf8")); pkg.version = process.argv[2];
         fs.writeFileSync(file, JSON.stringify(pkg, null, 2) + "\n");' "$stage/package.json" "$version"

place() { # build folder, platform folder, files relative to the install prefix...
  local build=$1 platform=$stage/platforms/$2 prefix=$work/install-$2 file
  shift 2
  cmake --install "$build" --prefix "$prefix" --strip >/dev/null
  for file in "$@"; do
    mkdir -p "$platform/$(dirname "$file")"
    cp "$prefix/$file" "$platform/$file"
  done
}
place build linux-x64 bin/glintbox lib/glintbox/libonnxruntime.so.1
place build-arm64 linux-arm64 bin/glintbox lib/glintbox/libonnxruntime.so.1
place build-win win32-x64 glintbox.exe onnxruntime.dll
cp "$work/install-linux-x64/share/doc/glintbox/ONNXRUNTIME_THIRD_PARTY_NOTICES.txt" "$stage/"

mkdir -p "$out"
rm -f "$out"/glintbox-*.tgz
(cd "$out" && npm pack --silent --offline "$stage" >/dev/null)
echo "npm-pack: built $out/glintbox-$version.tgz"
