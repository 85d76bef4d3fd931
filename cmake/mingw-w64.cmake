# Cross-compiles glintbox.exe for 64-bit Windows with Debian's mingw-w64
# (package g++-mingw-w64-x86-64-posix); scripts/cross-windows.sh uses it. The
# pinned runtime's win32-x64 DLL is picked by cmake/OnnxRuntime.cmake (or
# ONNXRUNTIME_ROOT's lib/ or bin/onnxruntime.dll); tests are not built.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime goes into the executable, so glintbox.exe needs only
# onnxruntime.dll beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
