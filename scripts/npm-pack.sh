#!/usr/bin/env bash
# Makes the glintbox npm package (clients/node) with `npm pack`: the module
# (index.js and lib/), its types and, for each platform of platforms.json,
# glintbox with its runtime library in the install layout, stripped, from the
# platform's build folder (build/, build-arm64/ from scripts/cross-arm64.sh,
# build-win/ from scripts/cross-windows.sh; scripts/test.sh --all builds all
# three and runs this):
#   platforms/linux-x64/bin/glintbox     platforms/linux-x64/lib/glintbox/libonnxruntime.so.1
#   platforms/linux-arm64/...            (the same)
#   platforms/win32-x64/glintbox.exe     platforms/win32-x64/onnxruntime.dll
#   platforms/programs.json              which program serves which os, cpu and libc,
#                                        for bundledProgram in lib/program.js
# package.json takes the CMake project's version and, from the table, the os
# and cpu values npm admits.
#   npm-pack.sh [OUT]    writes OUT/glintbox-<version>.tgz (default: build-npm/)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-npm}")

# Each platform's name, build folder, npm folder, and its program and runtime
# library relative to the install prefix, a line each.
platforms=$(node -e '
  const path = require("path");
  for (const p of JSON.parse(require("fs").readFileSync("platforms.json", "utf8")).platforms) {
    const library = path.posix.join(path.posix.dirname(p.program), p.runtime_library_dir,
                                    p.runtime_library);
    console.log([p.name, p.build_dir, p.npm_folder, p.program, library].join(" "));
  }')
while read -r name build _; do
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "npm-pack: no $build/, the $name build (scripts/build.sh, scripts/cross-arm64.sh, scripts/cross-windows.sh)" >&2
    exit 1
  fi
done <<<"$platforms"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/glintbox
mkdir -p "$stage/platforms"
cp clients/node/package.json clients/node/index.js clients/node/index.d.ts clients/node/README.md \
  LICENSE THIRD_PARTY_NOTICES "$stage/"
cp -R clients/node/lib "$stage/lib"

notices=""
while read -r name build folder program library; do
  prefix=$work/install-$name
  cmake --install "$build" --prefix "$prefix" --strip >/dev/null
  for file in "$program" "$library"; do
    mkdir -p "$stage/platforms/$folder/$(dirname "$file")"
    cp "$prefix/$file" "$stage/platforms/$folder/$file"
  done
  [ -n "$notices" ] || notices=$(find "$prefix" -name ONNXRUNTIME_THIRD_PARTY_NOTICES.txt | head -n 1)
done <<<"$platforms"
cp "$notices" "$stage/"

# package.json: the project's version, and the platforms npm admits. npm checks
# os, cpu and libc each on its own, so every os and cpu pair of the table must
# have a program: programs.json says which. A libc field would make npm refuse
# every system but Linux (it knows no libc elsewhere), so the package asks for
# one only when all its platforms are Linux; otherwise index.js refuses a Linux
# whose C library no program was built for.
node -e '
  const fs = require("fs");
  const [manifestFile, programsFile, version] = process.argv.slice(1);
  const platforms = JSON.parse(fs.readFileSync("platforms.json", "utf8")).platforms;
  const unique = (values) => [...new Set(values)];
  const manifest = JSON.parse(fs.readFileSync(manifestFile, "utf8"));
  manifest.version = version;
  manifest.os = unique(platforms.map((p) => p.npm_os));
  manifest.cpu = unique(platforms.flatMap((p) => p.npm_cpu));
  for (const os of manifest.os) {
    for (const cpu of manifest.cpu) {
      if (!platforms.some((p) => p.npm_os === os && p.npm_cpu.includes(cpu))) {
        console.error("npm-pack: npm would admit " + os + "-" + cpu + ", which no platform of " +
                      "platforms.json serves");
        process.exit(1);
      }
    }
  }
  if (platforms.every((p) => p.npm_os === "linux" && p.npm_libc)) {
    manifest.libc = unique(platforms.map((p) => p.npm_libc));
  }
  fs.writeFileSync(manifestFile, JSON.stringify(manifest, null, 2) + "\n");
  const programs = platforms.map((p) => ({
    os: p.npm_os, cpu: p.npm_cpu, libc: p.npm_libc,
    program: ["platforms", p.npm_folder, p.program].join("/"),
  }));
  fs.writeFileSync(programsFile, JSON.stringify(programs, null, 2) + "\n");
' "$stage/package.json" "$stage/platforms/programs.json" "$version"

mkdir -p "$out"
rm -f "$out"/glintbox-*.tgz
(cd "$out" && npm pack --silent --offline "$stage" >/dev/null)
echo "npm-pack: built $out/glintbox-$version.tgz"
