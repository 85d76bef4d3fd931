#!/usr/bin/env bash
# Installs what is missing, builds glintbox and runs the whole test suite,
# including the Windows build (cross-compiled with mingw-w64, run under wine)
# and the 64-bit ARM Linux build (cross-compiled with g++-aarch64-linux-gnu,
# run under qemu-user). GLINTBOX_WINDOWS=0 leaves the Windows build, its
# packages and its tests out; GLINTBOX_ARM64=0 the ARM ones.
set -euo pipefail
# A relative GLINTBOX_SHARED_DIR means from where the script was started.
[ -z "${GLINTBOX_SHARED_DIR:-}" ] || export GLINTBOX_SHARED_DIR=$(realpath -m "$GLINTBOX_SHARED_DIR")
cd "$(dirname "$0")/.."
windows=${GLINTBOX_WINDOWS:-1}
arm64=${GLINTBOX_ARM64:-1}
platforms=()
[ "$windows" = 0 ] || platforms+=(--windows)
[ "$arm64" = 0 ] || platforms+=(--arm64)
bash scripts/install-deps.sh "${platforms[@]}"
windows_exe=""
if [ "$windows" != 0 ]; then
  bash scripts/cross-windows.sh
  windows_exe="$PWD/build-win/src/glintbox.exe"
fi
[ "$arm64" = 0 ] || bash scripts/cross-arm64.sh --qemu
# The npm package carries the native, ARM and Windows programs.
npm_dir=""
[ "$windows" = 0 ] || [ "$arm64" = 0 ] || npm_dir="$PWD/build-npm"
bash scripts/build.sh -DGLINTBOX_WINDOWS_EXE="$windows_exe" -DGLINTBOX_NPM_DIR="$npm_dir" "$@"
[ -z "$npm_dir" ] || bash scripts/npm-pack.sh "$npm_dir"
if ! ctest --test-dir build --output-on-failure -j2; then
  # Without the shared folder most tests are not run: end with the line that says why.
  bash scripts/check-shared.sh "$(sed -n 's/^GLINTBOX_SHARED_DIR:[A-Z]*=//p' build/CMakeCache.txt)" || true
  exit 1
fi
# Under emulation, compared with the x86-64 build above.
[ "$arm64" = 0 ] || bash tests/arm64/run_emulated.sh build-arm64 build
