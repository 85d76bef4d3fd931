# Provides the imported target onnxruntime::onnxruntime.
# Either ONNXRUNTIME_ROOT names an existing install (include/ and lib/, the
# layout of the runtime's release archives; the DLL may be in bin/), or the
# pinned npm packages are downloaded once into GLINTBOX_DEPS_DIR and reused
# from there, a library for each platform of platforms.json.
set(GLINTBOX_DEPS_DIR "${PROJECT_SOURCE_DIR}/.deps" CACHE PATH
    "Where downloaded dependencies are cached (outside the build tree)")
set(ONNXRUNTIME_ROOT "" CACHE PATH
    "An existing ONNX Runtime install with include/ and lib/; empty to download the pinned one")

# The headers, and the library of this build's platform (cmake/Platform.cmake)
# by the file name glintbox loads it by. Not under a cross build's find root:
# they are the downloaded ones or the given install's.
if(NOT ONNXRUNTIME_ROOT)
  set(_ort_root "${GLINTBOX_DEPS_DIR}/onnxruntime")
  execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-onnxruntime.sh" "${_ort_root}"
    RESULT_VARIABLE _ort_fetch_result)
  if(NOT _ort_fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not obtain ONNX Runtime (see the lines above)")
  endif()
  # The release fetched (its stamp: "onnxruntime-node@VERSION ..."), recorded
  # beside the installed library for --version.
  file(READ "${_ort_root}/.complete" _ort_stamp)
  string(REGEX MATCH "onnxruntime-node@([0-9.]+)" _ort_match "${_ort_stamp}")
  set(ONNXRUNTIME_VERSION "${CMAKE_MATCH_1}")
  # Not cached: the downloaded layout is the fetch script's, not the user's.
  set(ONNXRUNTIME_INCLUDE_DIR "${_ort_root}/include")
  set(ONNXRUNTIME_LIBRARY "${_ort_root}/${GLINTBOX_PLATFORM}/${GLINTBOX_RUNTIME_FILE_NAME}")
  if(NOT EXISTS "${ONNXRUNTIME_LIBRARY}")
    message(FATAL_ERROR "No ${ONNXRUNTIME_LIBRARY}: scripts/fetch-onnxruntime.sh fetches "
                        "every platform of platforms.json")
  endif()
else()
  set(_ort_root "${ONNXRUNTIME_ROOT}")
  set(ONNXRUNTIME_VERSION "unknown")  # an install of the user's own
  find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_c_api.h
            PATHS "${_ort_root}/include" "${_ort_root}/include/onnxruntime"
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_file(ONNXRUNTIME_LIBRARY "${GLINTBOX_RUNTIME_FILE_NAME}"
            PATHS "${_ort_root}/lib" "${_ort_root}/lib64" "${_ort_root}/bin"
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ONNXRUNTIME_LIBRARY)
    message(FATAL_ERROR "No ${GLINTBOX_RUNTIME_FILE_NAME} in ${_ort_root}/lib, lib64 or bin")
  endif()
endif()
message(STATUS "ONNX Runtime: ${ONNXRUNTIME_LIBRARY}")
# The runtime's third-party notices, installed beside the library (the
# downloaded layout keeps them in licence/; an install of your own may not).
set(ONNXRUNTIME_NOTICES "")
if(EXISTS "${_ort_root}/licence/ThirdPartyNotices.txt")
  set(ONNXRUNTIME_NOTICES "${_ort_root}/licence/ThirdPartyNotices.txt")
endif()

# Headers alone, for the libraries that only use the runtime's types.
add_library(onnxruntime_headers INTERFACE)
target_include_directories(onnxruntime_headers SYSTEM INTERFACE "${ONNXRUNTIME_INCLUDE_DIR}")

# The library itself, for the benchmark that runs the bare runtime (glintbox
# loads it at run time instead of linking it).
if(WIN32)
  set(ONNXRUNTIME_RUNTIME_FILE "${ONNXRUNTIME_LIBRARY}")
else()
  add_library(onnxruntime::onnxruntime SHARED IMPORTED)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
    INTERFACE_LINK_LIBRARIES onnxruntime_headers)
  # The file the program loads at run time (the soname), for installing.
  get_filename_component(_ort_real "${ONNXRUNTIME_LIBRARY}" REALPATH)
  set(ONNXRUNTIME_RUNTIME_FILE "${_ort_real}")
endif()
get_filename_component(ONNXRUNTIME_LIBRARY_DIR "${ONNXRUNTIME_LIBRARY}" DIRECTORY)
