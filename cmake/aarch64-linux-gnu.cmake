# Cross-compiles glintbox for 64-bit ARM Linux with Debian's cross compiler
# (package g++-aarch64-linux-gnu); scripts/cross-arm64.sh uses it. The pinned
# runtime's linux-arm64 library is picked by cmake/OnnxRuntime.cmake. To run
# what is built (tests through CMAKE_CROSSCOMPILING_EMULATOR), pass for
# example -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-aarch64;-L;<prefix>".
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_triple}-g++)

# Debian's cross packages install the target's libraries and headers here.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
