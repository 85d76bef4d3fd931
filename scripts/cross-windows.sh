#!/usr/bin/env bash
# Cross-compiles glintbox.exe for 64-bit Windows with Debian's mingw-w64 into
# build-win/ (glintbox.exe with onnxruntime.dll beside it, which glintbox
# loads at start-up). The Windows runtime DLL comes from the same pinned npm
# package as the Linux library.
# scripts/test.sh --all passes the .exe to the process tests, which run it under
# wine. The packages come from `bash scripts/install-deps.sh --windows`.
# Environment: GLINTBOX_DEPS_DIR (default .deps) as for the main build.
set -euo pipefail
cd "$(dirname "$0")/.."

deps=${GLINTBOX_DEPS_DIR:-$PWD/.deps}
bash scripts/fetch-onnxruntime.sh "$deps/onnxruntime"

# The layout OnnxRuntime.cmake expects: include/, bin/ (the DLL), licence/.
ort=build-win/onnxruntime
rm -rf "$ort"
mkdir -p "$ort/bin"
cp -r "$deps/onnxruntime/include" "$deps/onnxruntime/licence" "$ort/"
cp "$deps/onnxruntime/win64/onnxruntime.dll" "$ort/bin/"

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DONNXRUNTIME_ROOT="$PWD/$ort" -DGLINTBOX_BUILD_TESTS=OFF -DGLINTBOX_BUILD_BENCHMARKS=OFF \
  -DGLINTBOX_WERROR=ON >/dev/null
# With the C++ client's test driver, which tests/process/test_cpp_client.py
# runs under wine against glintbox.exe.
cmake --build build-win --target glintbox glintbox_client_check
cp "$ort/bin/onnxruntime.dll" build-win/src/
# Stand-ins for a runtime that is too old, one that crashes and one whose
# OrtGetApiBase returns null, for the tests under wine (each goes beside a
# copy of glintbox.exe).
for fake in old crashing null; do
  mkdir -p "build-win/fake_runtime/$fake"
  x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -shared -static -I"$ort/include" \
    -o "build-win/fake_runtime/$fake/onnxruntime.dll" "tests/fake_runtime/${fake}_runtime.cpp"
done
# The package a Windows user downloads: glintbox.exe, onnxruntime.dll and the
# licences in build-win/packages/glintbox-<version>-win64.zip; and the Python
# wheel carrying them, glintbox-<version>-py3-none-win_amd64.whl.
(cd build-win && cpack >/dev/null)
cmake --build build-win --target wheel >/dev/null
echo "cross-windows: built $PWD/build-win/src/glintbox.exe and $(ls build-win/packages/*.zip build-win/packages/*.whl)"
