#!/usr/bin/env bash
# Cross-compiles glintbox.exe for 64-bit Windows with Debian's mingw-w64 into
# the build folder platforms.json gives win32-x64, build-win/ (glintbox.exe
# with onnxruntime.dll beside it, which glintbox loads at start-up; both from
# the table too). The Windows runtime DLL comes from the same pinned npm
# package as the Linux library.
# scripts/test.sh --all passes the .exe to the process tests, which run it under
# wine. The packages come from `bash scripts/install-deps.sh --windows`.
# Environment: GLINTBOX_DEPS_DIR (default .deps) as for the main build.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t platform < <(bash scripts/platform.sh win32-x64 build_dir toolchain_file compiler_package)
build=${platform[0]} toolchain=${platform[1]} compiler=${platform[2]}
if ! dpkg-query -W -f='${Status}' "$compiler" 2>/dev/null | grep -q 'ok installed'; then
  echo "cross-windows: Debian's $compiler is not installed (bash scripts/install-deps.sh --windows)" >&2
  exit 1
fi
deps=${GLINTBOX_DEPS_DIR:-$PWD/.deps}

# The downloaded runtime (ONNXRUNTIME_ROOT empty: a build folder made by an
# earlier version of this script named a copy of it there).
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGLINTBOX_DEPS_DIR="$deps" \
  -DONNXRUNTIME_ROOT= -DGLINTBOX_BUILD_TESTS=OFF -DGLINTBOX_BUILD_BENCHMARKS=OFF \
  -DGLINTBOX_WERROR=ON >/dev/null
# With the C++ client's test driver, which tests/process/test_cpp_client.py
# runs under wine against glintbox.exe.
cmake --build "$build" --target glintbox glintbox_client_check
# Stand-ins for a runtime that is too old, one that crashes and one whose
# OrtGetApiBase returns null, for the tests under wine (each goes beside a
# copy of glintbox.exe).
for fake in old crashing null; do
  mkdir -p "$build/fake_runtime/$fake"
  x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -shared -static -I"$deps/onnxruntime/include" \
    -o "$build/fake_runtime/$fake/onnxruntime.dll" "tests/fake_runtime/${fake}_runtime.cpp"
done
# The package a Windows user downloads: glintbox.exe, onnxruntime.dll and the
# licences in build-win/packages/glintbox-<version>-win64.zip; and the Python
# wheel carrying them, glintbox-<version>-py3-none-win_amd64.whl.
(cd "$build" && cpack >/dev/null)
cmake --build "$build" --target wheel >/dev/null
echo "cross-windows: built $PWD/$build/src/glintbox.exe and $(ls "$build"/packages/*.zip "$build"/packages/*.whl)"
