#!/usr/bin/env bash
# Installs what is missing, builds glintbox and runs the whole test suite,
# including the Windows build (cross-compiled with mingw-w64, run under wine).
# GLINTBOX_WINDOWS=0 leaves the Windows build, its packages and its tests out.
set -euo pipefail
# A relative GLINTBOX_SHARED_DIR means from where the script was started.
[ -z "${GLINTBOX_SHARED_DIR:-}" ] || export GLINTBOX_SHARED_DIR=$(realpath -m "$GLINTBOX_SHARED_DIR")
cd "$(dirname "$0")/.."
platforms=()
[ "${GLINTBOX_WINDOWS:-1}" = 0 ] || platforms+=(--windows)
bash scripts/install-deps.sh "${platforms[@]}"
windows_exe=""
if [ "${GLINTBOX_WINDOWS:-1}" != 0 ]; then
  bash scripts/cross-windows.sh
  windows_exe="$PWD/build-win/src/glintbox.exe"
fi
bash scripts/build.sh -DGLINTBOX_WINDOWS_EXE="$windows_exe" "$@"
if ! ctest --test-dir build --output-on-failure -j2; then
  # Without the shared folder most tests are not run: end with the line that says why.
  bash scripts/check-shared.sh "$(sed -n 's/^GLINTBOX_SHARED_DIR:[A-Z]*=//p' build/CMakeCache.txt)" || true
  exit 1
fi
