# The platform this build is for: its entry in platforms.json, the one table of
# the platforms glintbox is built and packaged for, found by the system and
# processor CMake builds for (a toolchain file sets both). Sets
#   GLINTBOX_PLATFORM               its name (also in the cache, for build_wheel.py)
#   GLINTBOX_PROGRAM                the program in the install tree (bin/glintbox)
#   GLINTBOX_PROGRAM_DIR            its folder (bin, or .)
#   GLINTBOX_RUNTIME_FILE_NAME      the runtime library's file name, as glintbox loads it
#   GLINTBOX_RUNTIME_FROM_PROGRAM   the library's folder relative to the program's
#   GLINTBOX_RUNTIME_LIBDIR         the library's folder in the install tree
#   GLINTBOX_DEB_ARCHITECTURE, GLINTBOX_PACKAGE_SUFFIX, GLINTBOX_SCANNER (ON or OFF)
set(_table_file "${PROJECT_SOURCE_DIR}/platforms.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_table_file}")
file(READ "${_table_file}" _table)

string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _processor)
if(_processor STREQUAL "amd64")
  set(_processor x86_64)
elseif(_processor STREQUAL "arm64")
  set(_processor aarch64)
endif()

string(JSON _count LENGTH "${_table}" platforms)
math(EXPR _last "${_count} - 1")
set(_entry "")
set(_known "")
foreach(_i RANGE ${_last})
  string(JSON _system GET "${_table}" platforms ${_i} system)
  string(JSON _platform_processor GET "${_table}" platforms ${_i} processor)
  list(APPEND _known "${_system} ${_platform_processor}")
  if(_system STREQUAL CMAKE_SYSTEM_NAME AND _platform_processor STREQUAL _processor)
    string(JSON _entry GET "${_table}" platforms ${_i})
  endif()
endforeach()
if(NOT _entry)
  list(JOIN _known ", " _known)
  message(FATAL_ERROR "glintbox is built for the platforms of platforms.json (${_known}), "
                      "not for ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
endif()

string(JSON GLINTBOX_PLATFORM GET "${_entry}" name)
set(GLINTBOX_PLATFORM "${GLINTBOX_PLATFORM}" CACHE INTERNAL "this build's entry in platforms.json")
string(JSON GLINTBOX_PROGRAM GET "${_entry}" program)
string(JSON GLINTBOX_RUNTIME_FILE_NAME GET "${_entry}" runtime_library)
string(JSON GLINTBOX_RUNTIME_FROM_PROGRAM GET "${_entry}" runtime_library_dir)
string(JSON GLINTBOX_DEB_ARCHITECTURE GET "${_entry}" deb_architecture)
string(JSON GLINTBOX_PACKAGE_SUFFIX GET "${_entry}" package_suffix)
string(JSON GLINTBOX_SCANNER GET "${_entry}" scanner)

cmake_path(GET GLINTBOX_PROGRAM PARENT_PATH GLINTBOX_PROGRAM_DIR)
if(GLINTBOX_PROGRAM_DIR STREQUAL "")
  set(GLINTBOX_PROGRAM_DIR .)
endif()
cmake_path(APPEND GLINTBOX_PROGRAM_DIR "${GLINTBOX_RUNTIME_FROM_PROGRAM}"
           OUTPUT_VARIABLE GLINTBOX_RUNTIME_LIBDIR)
cmake_path(NORMAL_PATH GLINTBOX_RUNTIME_LIBDIR)  # bin/../lib/glintbox: lib/glintbox
string(REGEX REPLACE "(.)/$" "\\1" GLINTBOX_RUNTIME_LIBDIR "${GLINTBOX_RUNTIME_LIBDIR}")
message(STATUS "Platform: ${GLINTBOX_PLATFORM} (platforms.json)")
