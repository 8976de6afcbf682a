# Cross build for 64-bit Windows with mingw-w64 on a Linux host, tests run under Wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The -posix compilers are named on purpose: their thread model has std::thread and std::mutex,
# which the pool and timer need, and installing the win32-model variant switches the unsuffixed
# names over to it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORVEL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORVEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVEL_MINGW_PREFIX}-windres)

# The target's system tree, and the prefixes a consumer names in CMAKE_PREFIX_PATH (where it
# installed the library): packages are searched under these roots only, so that the host's own
# packages (a Linux GoogleTest, say) are never taken for the target's, but a prefix named on the
# command line is found as it is on a native build.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_MINGW_PREFIX})
string(REPLACE ":" ";" _quorvel_env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
foreach(_quorvel_prefix IN LISTS CMAKE_PREFIX_PATH _quorvel_env_prefixes)
  if(IS_ABSOLUTE "${_quorvel_prefix}" AND NOT _quorvel_prefix IN_LIST CMAKE_FIND_ROOT_PATH)
    list(APPEND CMAKE_FIND_ROOT_PATH "${_quorvel_prefix}")
  endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC runtime and winpthreads are linked in statically, so the executables and the DLL run
# on a machine (or a Wine prefix) that has none of mingw-w64's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Each test executable runs under Wine; WINEPREFIX and WINEDEBUG come from the environment.
find_program(QUORVEL_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUORVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_WINE})
endif()
