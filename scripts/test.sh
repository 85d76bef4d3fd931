#!/usr/bin/env bash
# Installs what is missing, builds glintbox and runs the native build's tests.
#   test.sh [--all] [CMake arguments...]
#     --all  also the Windows build (cross-compiled with mingw-w64, its tests
#            under wine) and the 64-bit ARM Linux build (cross-compiled with
#            g++-aarch64-linux-gnu, its tests under qemu-user); installs those
#            large packages on first use. CI runs this.
# GLINTBOX_WINDOWS=0|1 and GLINTBOX_ARM64=0|1 take one of the two out of
# --all or add it to the quick run. Every part runs even when one before it
# failed; the last line sums up everything that ran, and the status is 1 when
# anything failed.
set -euo pipefail
# A relative GLINTBOX_SHARED_DIR means from where the script was started.
if [ -n "${GLINTBOX_SHARED_DIR:-}" ]; then
  GLINTBOX_SHARED_DIR=$(realpath -m "$GLINTBOX_SHARED_DIR")
  export GLINTBOX_SHARED_DIR
fi
cd "$(dirname "$0")/.."
all=0
if [ "${1:-}" = "--all" ]; then
  all=1
  shift
fi
windows=${GLINTBOX_WINDOWS:-$all}
arm64=${GLINTBOX_ARM64:-$all}

started=$SECONDS
summary=()
failed=0
# Runs one part, noting "<name> passed" or "<name> FAILED" for the summary.
part() { # name, command...
  local name=$1
  shift
  if "$@"; then
    summary+=("$name passed")
  else
    summary+=("$name FAILED")
    failed=1
  fi
}
finish() {
  local verdict=passed
  [ $failed = 0 ] || verdict=FAILED
  local IFS=';'
  echo "test.sh: $verdict in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s:${summary[*]/#/ }"
  exit $failed
}

# Without the shared folder the test models cannot be made and most tests
# cannot run: says so in one line, with the folder the build was given.
say_if_no_shared_folder() {
  bash scripts/check-shared.sh "$(sed -n 's/^GLINTBOX_SHARED_DIR:[A-Z]*=//p' build/CMakeCache.txt)" || true
}

platforms=()
[ "$windows" = 0 ] || platforms+=(--windows)
[ "$arm64" = 0 ] || platforms+=(--arm64)
if ! bash scripts/install-deps.sh "${platforms[@]}"; then
  summary+=("installing packages FAILED")
  failed=1
  finish
fi

windows_exe=""
if [ "$windows" != 0 ]; then
  part "Windows build" bash scripts/cross-windows.sh
  [ "${summary[-1]}" = "Windows build FAILED" ] || windows_exe="$PWD/build-win/src/glintbox.exe"
fi
arm64_built=0
if [ "$arm64" != 0 ]; then
  part "ARM build" bash scripts/cross-arm64.sh --qemu
  [ "${summary[-1]}" = "ARM build FAILED" ] || arm64_built=1
fi

# The npm package carries the native, ARM and Windows programs.
npm_dir=""
[ -z "$windows_exe" ] || [ $arm64_built = 0 ] || npm_dir="$PWD/build-npm"
native_built=0
if bash scripts/build.sh -DGLINTBOX_WINDOWS_EXE="$windows_exe" -DGLINTBOX_NPM_DIR="$npm_dir" "$@"; then
  native_built=1
  [ -z "$npm_dir" ] || part "npm package" bash scripts/npm-pack.sh "$npm_dir"
  log=build/ctest.log
  if ! ctest --test-dir build --output-on-failure -j2 2>&1 | tee "$log"; then
    failed=1
    say_if_no_shared_folder
  fi
  # "100% tests passed, 0 tests failed out of 47", then the failed ones by name.
  read -r failures total < <(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$log") || true
  names=$(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) (.*)$/\1/p' "$log" | tr '\n' ' ')
  if [ -n "${total:-}" ]; then
    what="native tests $((total - failures)) of $total passed${names:+, failed: ${names% }}"
  else
    what="native tests FAILED (ctest gave no count)"
  fi
  [ -z "$windows_exe" ] || what+=" (the Windows .exe's under wine among them)"
  summary+=("$what")
else
  summary+=("native build FAILED")
  failed=1
  say_if_no_shared_folder
fi
# Under emulation, compared with the x86-64 build above.
if [ $arm64_built = 1 ] && [ $native_built = 1 ]; then
  part "ARM tests under qemu" bash tests/arm64/run_emulated.sh build-arm64 build
fi
[ "$windows" != 0 ] || [ "$arm64" != 0 ] || summary+=("Windows and ARM not run (--all runs them)")
finish
