#!/usr/bin/env bash
# Cross-compiles glintbox for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu
# into build-arm64/ (toolchain file cmake/aarch64-linux-gnu.cmake; the three
# are linux-arm64's in platforms.json), with the linux-arm64
# libonnxruntime.so.1 of the pinned npm package beside it as on x86-64
# (build-arm64/lib/glintbox), and builds its packages
# (build-arm64/packages: glintbox-<version>-linux-aarch64.tar.gz, a .deb and
# the Python wheel).
# With --qemu, also cross-builds GoogleTest from Debian's sources
# (/usr/src/googletest) and the unit tests, and makes the emulator:
# build-arm64/qemu-run runs any aarch64 program, for example
#   build-arm64/qemu-run build-arm64/src/glintbox --model M --width W --height H
# tests/arm64/run_emulated.sh runs the tests with it (scripts/test.sh --all does both).
# The packages come from `bash scripts/install-deps.sh --arm64`.
# Environment: GLINTBOX_DEPS_DIR (default .deps) as for the main build.
set -euo pipefail
cd "$(dirname "$0")/.."

qemu=0
[ "${1:-}" = "--qemu" ] && qemu=1

mapfile -t platform < <(bash scripts/platform.sh linux-arm64 build_dir toolchain_file compiler_package)
build=$PWD/${platform[0]} toolchain=$PWD/${platform[1]} compiler=${platform[2]}
if ! dpkg-query -W -f='${Status}' "$compiler" 2>/dev/null | grep -q 'ok installed'; then
  echo "cross-arm64: Debian's $compiler is not installed (bash scripts/install-deps.sh --arm64)" >&2
  exit 1
fi
args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGLINTBOX_BUILD_BENCHMARKS=OFF -DGLINTBOX_WERROR=ON)
[ -n "${GLINTBOX_DEPS_DIR:-}" ] && args+=(-DGLINTBOX_DEPS_DIR="$GLINTBOX_DEPS_DIR")

if [ $qemu = 1 ]; then
  # qemu looks every path up under its -L prefix first. The prefix gives the
  # loader and libraries of Debian's arm64 cross packages, and an ARM
  # /proc/cpuinfo: with the host's x86 one, libonnxruntime.so.1 (1.31.1)
  # crashes with SIGSEGV while it loads.
  prefix=$build/qemu-prefix
  mkdir -p "$prefix/proc"
  ln -sfn /usr/aarch64-linux-gnu/lib "$prefix/lib"
  cp tests/arm64/cpuinfo "$prefix/proc/cpuinfo"
  # The emulated processor is the one the cpuinfo file describes.
  cat >"$build/qemu-run" <<EOF
#!/bin/sh
exec qemu-aarch64 -cpu cortex-a72 -L '$prefix' "\$@"
EOF
  chmod +x "$build/qemu-run"

  # Debian has no aarch64 build of GoogleTest here; build its sources.
  gtest=$build/googletest
  if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest/install" >/dev/null
    cmake --build "$gtest/build"
    cmake --install "$gtest/build" >/dev/null
  fi
  args+=(-DGLINTBOX_BUILD_TESTS=ON -DGTest_DIR="$gtest/install/lib/cmake/GTest"
         -DCMAKE_CROSSCOMPILING_EMULATOR="$build/qemu-run")
else
  args+=(-DGLINTBOX_BUILD_TESTS=OFF)
fi

cmake -S . -B "$build" -G Ninja "${args[@]}" >/dev/null
cmake --build "$build"
(cd "$build" && cpack >/dev/null)
# dpkg-shlibdeps found the target's libraries in Debian's cross packages and
# names those (libc6:arm64, libgcc-s1-arm64-cross); on an arm64 machine the
# packages are libc6 and libgcc-s1.
for deb in "$build"/packages/*.deb; do
  unpacked=$(mktemp -d)
  dpkg-deb -R "$deb" "$unpacked"
  sed -i '/^Depends:/{s/:arm64//g;s/-arm64-cross//g}' "$unpacked/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$unpacked" "$deb" >/dev/null
  rm -rf "$unpacked"
done
# The Python wheel with the aarch64 program and library (manylinux_X_Y_aarch64).
cmake --build "$build" --target wheel >/dev/null
echo "cross-arm64: built $build/src/glintbox and the packages in $build/packages"
