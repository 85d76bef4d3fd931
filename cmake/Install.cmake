# Where everything goes: the same relative layout in the build tree (for the
# runtime library), in `cmake --install` and in the packages, so that one run
# path serves them all.
#   bin/glintbox, bin/glintbox-scan
#   lib/glintbox/libonnxruntime.so.1   private to glintbox, found through the
#                                      run path $ORIGIN/../lib/glintbox
#   share/man/man1/glintbox.1
#   share/doc/glintbox/                LICENSE, THIRD_PARTY_NOTICES and the
#                                      runtime's own notices (copyright in the .deb)
#   lib/python3/dist-packages/glintbox the Python package (Debian's python3
#                                      finds it there under /usr), its program
#                                      _native/bin/glintbox a link to bin/glintbox
#   share/man/man1/glintbox-scan.1
# On Windows: glintbox.exe with onnxruntime.dll beside it, and the licences.
# The program's and the library's places and names are the platform's in
# platforms.json (cmake/Platform.cmake sets GLINTBOX_PROGRAM_DIR,
# GLINTBOX_RUNTIME_LIBDIR and GLINTBOX_RUNTIME_FILE_NAME).

set(CPACK_PACKAGE_VENDOR "the glintbox developers")
set(CPACK_PACKAGE_CONTACT "glintbox developers <glintbox@users.noreply.github.com>")

# FILE.gz beside FILE, without a time stamp, so packages come out the same.
function(glintbox_gzip file)
  execute_process(COMMAND gzip -9 -n -k -f "${file}" RESULT_VARIABLE _gzip_result)
  if(NOT _gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endfunction()
install(TARGETS glintbox RUNTIME DESTINATION "${GLINTBOX_PROGRAM_DIR}")
install(FILES "${ONNXRUNTIME_RUNTIME_FILE}" DESTINATION "${GLINTBOX_RUNTIME_LIBDIR}"
        RENAME "${GLINTBOX_RUNTIME_FILE_NAME}")
# The build tree holds the library where it lies from the program installed,
# so the program runs where it is built.
get_target_property(_program_build_dir glintbox BINARY_DIR)
cmake_path(APPEND _program_build_dir "${GLINTBOX_RUNTIME_FROM_PROGRAM}"
           OUTPUT_VARIABLE _runtime_build_dir)
cmake_path(NORMAL_PATH _runtime_build_dir)
file(MAKE_DIRECTORY "${_runtime_build_dir}")
# The versions of the program and of the runtime library it carries, beside
# the library, for the Python package's --version (glintbox itself has no
# version option).
file(WRITE "${_runtime_build_dir}/glintbox-versions.json"
     "{\"glintbox\": \"${PROJECT_VERSION}\", \"onnxruntime\": \"${ONNXRUNTIME_VERSION}\"}\n")
install(FILES "${_runtime_build_dir}/glintbox-versions.json"
        DESTINATION "${GLINTBOX_RUNTIME_LIBDIR}")
if(WIN32)
  set(_doc_dir .)
  # glintbox.exe finds the DLL by the usual DLL search, its own folder first.
  configure_file("${ONNXRUNTIME_RUNTIME_FILE}"
                 "${_runtime_build_dir}/${GLINTBOX_RUNTIME_FILE_NAME}" COPYONLY)
else()
  set(_doc_dir share/doc/glintbox)
  # glintbox loads the runtime library itself (load_runtime_library) through
  # the loader's search: LD_LIBRARY_PATH first, then this run path; in the
  # build tree a link to the downloaded library.
  set_target_properties(glintbox PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/${GLINTBOX_RUNTIME_FROM_PROGRAM}")
  file(CREATE_LINK "${ONNXRUNTIME_RUNTIME_FILE}"
       "${_runtime_build_dir}/${GLINTBOX_RUNTIME_FILE_NAME}" SYMBOLIC)
  # One version number, the project's, in the man page too. Compressed, as
  # man pages are installed (`man -l build/docs/glintbox.1` reads it in place).
  configure_file(docs/glintbox.1.in "${PROJECT_BINARY_DIR}/docs/glintbox.1" @ONLY)
  glintbox_gzip("${PROJECT_BINARY_DIR}/docs/glintbox.1")
  install(FILES "${PROJECT_BINARY_DIR}/docs/glintbox.1.gz" DESTINATION share/man/man1)
  # The Python package and glintbox-scan, its command, which finds the package
  # in ../lib/python3/dist-packages relative to itself and glintbox beside it.
  # The package runs the glintbox installed with it: a relative link, so the
  # tree still moves as a whole. No bytecode is installed; the .deb compiles
  # it after installing and removes it before removing (cmake/deb/).
  set(_python_dir lib/python3/dist-packages)
  install(DIRECTORY clients/python/glintbox DESTINATION "${_python_dir}"
          PATTERN __pycache__ EXCLUDE PATTERN _native EXCLUDE)
  file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/python_native")
  file(CREATE_LINK "../../../../../../${GLINTBOX_PROGRAM}"
       "${PROJECT_BINARY_DIR}/python_native/glintbox" SYMBOLIC)
  install(FILES "${PROJECT_BINARY_DIR}/python_native/glintbox"
          DESTINATION "${_python_dir}/glintbox/_native/bin")
  if(GLINTBOX_SCANNER)
    install(PROGRAMS scan/glintbox-scan DESTINATION bin)
    # glintbox-scan's man page is made from its option parser and --help's
    # sections at build time, so that the two cannot disagree.
    set(_scan_man "${PROJECT_BINARY_DIR}/docs/glintbox-scan.1")
    file(GLOB _scan_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/clients/python/glintbox/*.py"
         "${PROJECT_SOURCE_DIR}/clients/python/glintbox/scan/*.py")
    add_custom_command(
      OUTPUT "${_scan_man}" "${_scan_man}.gz"
      COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${PROJECT_SOURCE_DIR}/clients/python"
              "${GLINTBOX_PYTHON}" -m glintbox.scan.manpage "${PROJECT_VERSION}" "${_scan_man}"
      COMMAND gzip -9 -n -k -f "${_scan_man}"
      DEPENDS ${_scan_sources}
      COMMENT "Making glintbox-scan's man page from its options"
      VERBATIM)
    add_custom_target(glintbox_scan_man ALL DEPENDS "${_scan_man}.gz")
    install(FILES "${_scan_man}.gz" DESTINATION share/man/man1)
  endif()
endif()

# The runtime library is redistributed only with its licence and notices.
install(FILES LICENSE THIRD_PARTY_NOTICES DESTINATION "${_doc_dir}")
if(NOT WIN32)
  # Debian's place for them: one copyright file with both.
  file(READ LICENSE _licence)
  file(READ THIRD_PARTY_NOTICES _notices)
  file(WRITE "${PROJECT_BINARY_DIR}/copyright"
       "glintbox\n\n${_licence}\n\n${_notices}")
  install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION "${_doc_dir}")
  # A native package's changelog: the version and where the history is kept.
  string(TIMESTAMP _today "%a, %d %b %Y 00:00:00 +0000" UTC)
  file(WRITE "${PROJECT_BINARY_DIR}/changelog"
       "glintbox (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
       "  * Release ${PROJECT_VERSION}; the history is the project's git log.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${_today}\n")
  glintbox_gzip("${PROJECT_BINARY_DIR}/changelog")
  install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" DESTINATION "${_doc_dir}")
  # The runtime is the official build, with the libraries it links in itself.
  install(FILES cmake/lintian-overrides DESTINATION share/lintian/overrides RENAME glintbox)
endif()
if(ONNXRUNTIME_NOTICES)
  install(FILES "${ONNXRUNTIME_NOTICES}" DESTINATION "${_doc_dir}"
          RENAME ONNXRUNTIME_THIRD_PARTY_NOTICES.txt)
elseif(NOT WIN32)
  message(STATUS "No ONNX Runtime third-party notices with ${ONNXRUNTIME_ROOT}: "
                 "the install carries THIRD_PARTY_NOTICES only")
endif()

# Packages, built by running `cpack` in the build folder (by hand for the
# native build; scripts/cross-windows.sh and scripts/cross-arm64.sh run it for
# theirs): glintbox-<version>-linux-<processor>.tar.gz and a .deb installing
# to /usr, or glintbox-<version>-win64.zip from the Windows cross build.
set(CPACK_PACKAGE_NAME glintbox)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "face detection helper process: raw frames in, JSON face boxes out")
set(CPACK_PACKAGE_DESCRIPTION
    "glintbox runs YuNet face detection on the CPU through ONNX Runtime as a\n\
helper process: a parent writes raw BGR frames to its standard input and\n\
reads one JSON line per frame listing the faces found. glintbox-scan finds\n\
the faces in folders of photos.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME "glintbox-${PROJECT_VERSION}-${GLINTBOX_PACKAGE_SUFFIX}")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${GLINTBOX_DEB_ARCHITECTURE}")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/glintbox/glintbox")
  # The libraries the programs need, computed from the binaries by
  # dpkg-shlibdeps (the private runtime library's own needs included), and
  # what glintbox-scan needs beside them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(CMAKE_CROSSCOMPILING)
    # The target's libraries come from Debian's cross packages (for example
    # libc6-arm64-cross), whose shlibs files name the target's packages.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_FIND_ROOT_PATH}/lib")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-pil")
  # Python's bytecode as Debian's own Python packages handle it (dh_python3):
  # compiled by py3compile after installing, removed by py3clean before
  # removing, so that none is left behind whoever ran the package as root.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${PROJECT_SOURCE_DIR}/cmake/deb/postinst;${PROJECT_SOURCE_DIR}/cmake/deb/prerm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
