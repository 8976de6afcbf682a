# Builds the consumer project against an installed library alone and runs it against the
# installed reference server: through find_package for each variant in VARIANTS, and through a
# plain `pkg-config --cflags --libs` (no --static, as most build scripts ask). The installed
# quorvel-dump reads a capture.
#
#   cmake -DPREFIX=<installed prefix> -DWORK_DIR=<scratch> [-DVARIANTS=shared|static]
#         [-DBUILD_DIR=<build to install first>] [-DLIBRARY_ARGS=<cmake args>] [-DCXX=<compiler>]
#         [-DJOBS=<parallel jobs for the library build, 4>] [-DSYMBOLS=ON]
#         -P consumer_check.cmake
#
# Lists are separated by "|" (a test's command would split them at ";"). With LIBRARY_ARGS the
# library is first configured and built from this source tree with those arguments, then
# installed into PREFIX; with BUILD_DIR that build is installed into PREFIX. VARIANTS names the
# library each find_package build must link ("default" takes what the package picks);
# PREFIX=/usr checks the Debian packages. SYMBOLS checks the installed shared library's exports
# (symbols_check.cmake).
cmake_minimum_required(VERSION 3.20)
get_filename_component(source_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(project_dir ${CMAKE_CURRENT_LIST_DIR}/project)
string(REPLACE "|" ";" LIBRARY_ARGS "${LIBRARY_ARGS}")
string(REPLACE "|" ";" VARIANTS "${VARIANTS}")
if(NOT VARIANTS)
  set(VARIANTS default)
endif()
if(NOT CXX)
  set(CXX c++)
endif()
if(NOT JOBS)
  set(JOBS 4)
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()

# Whether an executable needs the shared library at run time (else it holds the static one).
function(check_linked exe variant)
  if(variant STREQUAL "default")
    return()
  endif()
  execute_process(COMMAND readelf -d ${exe} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${exe}")
  endif()
  string(FIND "${dynamic}" "libquorvel-client.so" at)
  if(variant STREQUAL "shared" AND at EQUAL -1)
    message(FATAL_ERROR "${exe} was to link the shared library, but does not need it")
  elseif(variant STREQUAL "static" AND NOT at EQUAL -1)
    message(FATAL_ERROR "${exe} was to link the static library, but needs the shared one")
  endif()
endfunction()

if(WORK_DIR)
  file(REMOVE_RECURSE ${WORK_DIR})
endif()
if(LIBRARY_ARGS)
  run(${CMAKE_COMMAND} -S ${source_root} -B ${WORK_DIR}/library -DCMAKE_CXX_COMPILER=${CXX}
      ${LIBRARY_ARGS})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/library -j ${JOBS})
  set(BUILD_DIR ${WORK_DIR}/library)
endif()
if(BUILD_DIR)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
endif()
set(refserver ${PREFIX}/bin/quorvel-refserver --port 0 --run)

foreach(variant IN LISTS VARIANTS)
  set(choice)
  if(variant STREQUAL "shared")
    set(choice -DQUORVEL_CLIENT_STATIC=OFF)
  elseif(variant STREQUAL "static")
    set(choice -DQUORVEL_CLIENT_STATIC=ON)
  endif()
  set(build ${WORK_DIR}/consumer-${variant})
  run(${CMAKE_COMMAND} -S ${project_dir} -B ${build} -DCMAKE_PREFIX_PATH=${PREFIX}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release ${choice})
  run(${CMAKE_COMMAND} --build ${build})
  check_linked(${build}/consumer ${variant})
  run(${refserver} ${build}/consumer)
endforeach()

# pkg-config finds the file in the prefix's own directories only, never the machine's others.
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB pc_dirs LIST_DIRECTORIES true ${PREFIX}/lib/pkgconfig ${PREFIX}/lib/*/pkgconfig
     ${PREFIX}/lib64/pkgconfig)
if(NOT PREFIX STREQUAL "/usr")
  list(JOIN pc_dirs ":" pc_path)
  set(ENV{PKG_CONFIG_PATH} "${pc_path}")
endif()
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs quorvel-client
                OUTPUT_VARIABLE flags ERROR_VARIABLE err RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs quorvel-client failed: ${err}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK_DIR})
set(rpath)
foreach(dir IN LISTS pc_dirs)
  if(PREFIX STREQUAL "/usr")
    break()
  endif()
  get_filename_component(libdir ${dir} DIRECTORY)
  list(APPEND rpath -Wl,-rpath,${libdir})
endforeach()
run(${CXX} -std=c++20 ${project_dir}/main.cc -o ${WORK_DIR}/consumer-pc ${flags} ${rpath})
run(${refserver} ${WORK_DIR}/consumer-pc)

run(${PREFIX}/bin/quorvel-dump --hex ${source_root}/tests/dump/captures/archive.hex)
# The tools' manual pages come with them (compressed, in a Debian package).
foreach(page quorvel-refserver quorvel-dump)
  file(GLOB installed_page ${PREFIX}/share/man/man1/${page}.1*)
  if(NOT installed_page)
    message(FATAL_ERROR "no manual page ${page}(1) installed in ${PREFIX}")
  endif()
endforeach()

if(SYMBOLS)
  file(GLOB shared_libs ${PREFIX}/lib/libquorvel-client.so ${PREFIX}/lib/*/libquorvel-client.so)
  if(NOT shared_libs)
    message(FATAL_ERROR "no shared library installed in ${PREFIX}")
  endif()
  run(${CMAKE_COMMAND} -DLIBRARY=${shared_libs} -DHEADERS=${PREFIX}/include/quorvel
      -P ${CMAKE_CURRENT_LIST_DIR}/symbols_check.cmake)
endif()
