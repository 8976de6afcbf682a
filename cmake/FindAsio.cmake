# Finds standalone Asio (header-only; Debian's libasio-dev), which ships no CMake package of its
# own, and makes the interface target Asio::Asio: its headers as system headers, ASIO_STANDALONE
# (no Boost) and ASIO_NO_DEPRECATED (the interfaces Asio keeps only for old code are left out, so
# nothing here comes to lean on them), the threads library and, on Windows, Winsock.
#
#   find_package(Asio [version])
#
# Sets Asio_FOUND, Asio_VERSION and Asio_INCLUDE_DIR (a cache entry: point it at another copy to
# use that one). A target Asio::Asio that already exists (a parent project's) is used as it is.
#
# A cross build's compiler must not search the host's /usr/include, where Debian puts asio.hpp:
# its C library headers would stand in for the target's. So the host's headers are searched for
# explicitly (the target's system tree first) and, when they sit in a shared directory, only
# Asio's own files are offered to the compiler, through a directory in the build tree holding
# just links to asio.hpp and asio/.
include_guard(GLOBAL)
include(FindPackageHandleStandardArgs)

if(TARGET Asio::Asio)
  set(Asio_FOUND TRUE)
  return()
endif()

find_path(Asio_INCLUDE_DIR asio.hpp DOC "Directory holding asio.hpp (standalone Asio)")
if(NOT Asio_INCLUDE_DIR AND CMAKE_CROSSCOMPILING)
  # Header-only and written for every platform: the host's copy serves the target as well.
  find_path(Asio_INCLUDE_DIR asio.hpp PATHS /usr/include /usr/local/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
endif()

if(Asio_INCLUDE_DIR AND EXISTS "${Asio_INCLUDE_DIR}/asio/version.hpp")
  file(STRINGS "${Asio_INCLUDE_DIR}/asio/version.hpp" _asio_version_line
       REGEX "^#define ASIO_VERSION [0-9]+")
  string(REGEX REPLACE "^#define ASIO_VERSION ([0-9]+).*" "\\1" _asio_version
                       "${_asio_version_line}")
  # ASIO_VERSION is major * 100000 + minor * 100 + patch.
  math(EXPR _asio_major "${_asio_version} / 100000")
  math(EXPR _asio_minor "${_asio_version} / 100 % 1000")
  math(EXPR _asio_patch "${_asio_version} % 100")
  set(Asio_VERSION "${_asio_major}.${_asio_minor}.${_asio_patch}")
endif()

# A directory without asio/version.hpp (a wrong Asio_INCLUDE_DIR) has no version: not found.
find_package_handle_standard_args(Asio REQUIRED_VARS Asio_INCLUDE_DIR Asio_VERSION
                                  VERSION_VAR Asio_VERSION)

if(Asio_FOUND)
  set(_asio_include "${Asio_INCLUDE_DIR}")
  if(CMAKE_CROSSCOMPILING)
    # Only asio.hpp and asio/ are reachable through this directory, whatever else shares theirs.
    set(_asio_include "${CMAKE_BINARY_DIR}/asio-include")
    file(MAKE_DIRECTORY "${_asio_include}")
    foreach(_asio_entry asio.hpp asio)
      file(REMOVE "${_asio_include}/${_asio_entry}")
      file(CREATE_LINK "${Asio_INCLUDE_DIR}/${_asio_entry}" "${_asio_include}/${_asio_entry}"
           SYMBOLIC)
    endforeach()
  endif()
  find_package(Threads REQUIRED)
  add_library(Asio::Asio INTERFACE IMPORTED)
  # The headers of an imported target are system headers: our warnings-as-errors skip them.
  set_target_properties(Asio::Asio PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_asio_include}")
  target_compile_definitions(Asio::Asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  target_link_libraries(Asio::Asio INTERFACE Threads::Threads)
  if(WIN32)
    # Winsock and its extensions (AcceptEx, ConnectEx); Asio on Windows needs _WIN32_WINNT, which
    # the library's own targets set.
    target_link_libraries(Asio::Asio INTERFACE ws2_32 mswsock)
  endif()
endif()
mark_as_advanced(Asio_INCLUDE_DIR)
