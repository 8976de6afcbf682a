# The library as a subproject of parent/ (MODE fetchcontent or add_subdirectory): the parent
# configures with no build type and its own install(EXPORT) and no option but
# QUORVEL_BUILD_TOOLS, its cache keeps its own (empty) build type and no BUILD_SHARED_LIBS of
# ours. With FetchContent the parent is also built, its test runs against the subproject's
# reference server, its install brings none of the tools it built for that test unless it asks
# (the component "tools", or QUORVEL_INSTALL_TOOLS), and its installed package serves a
# downstream project; add_subdirectory takes the same path into the library, so its configure
# alone is checked.
#
#   cmake -DMODE=fetchcontent|add_subdirectory -DWORK_DIR=<scratch> [-DCXX=<compiler>]
#         [-DJOBS=<parallel jobs, 4>] -P subproject_check.cmake
cmake_minimum_required(VERSION 3.20)
get_filename_component(source_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(parent_dir ${CMAKE_CURRENT_LIST_DIR}/parent)
if(NOT CXX)
  set(CXX c++)
endif()
if(NOT JOBS)
  set(JOBS 4)
endif()
# CMake takes a build type from the environment too; the parent here has none at all.
unset(ENV{CMAKE_BUILD_TYPE})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()

if(MODE STREQUAL "fetchcontent")
  set(use_fetchcontent ON)
else()
  set(use_fetchcontent OFF)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/parent)
run(${CMAKE_COMMAND} -S ${parent_dir} -B ${build} -DCMAKE_CXX_COMPILER=${CXX}
    -DQUORVEL_SOURCE_DIR=${source_root} -DPARENT_USE_FETCHCONTENT=${use_fetchcontent})

file(STRINGS ${build}/CMakeCache.txt build_type REGEX "^CMAKE_BUILD_TYPE:")
if(NOT build_type MATCHES "^CMAKE_BUILD_TYPE:[A-Z]*=$")
  message(FATAL_ERROR "the subproject changed the parent's build type: ${build_type}")
endif()
file(STRINGS ${build}/CMakeCache.txt shared REGEX "^BUILD_SHARED_LIBS:")
if(shared)
  message(FATAL_ERROR "the subproject put its option in the parent's cache: ${shared}")
endif()
if(NOT use_fetchcontent)
  return()
endif()

# The tools' installed files under `prefix`: programs, manual pages, the CMake file that
# imports quorvel::refserver.
function(installed_tools prefix out)
  file(GLOB_RECURSE found LIST_DIRECTORIES false ${prefix}/*quorvel-refserver*
       ${prefix}/*quorvel-dump* ${prefix}/*QuorvelClientTools*)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
set(tool_files bin/quorvel-refserver bin/quorvel-dump share/man/man1/quorvel-refserver.1
               share/man/man1/quorvel-dump.1)
function(expect_tools prefix)
  foreach(f IN LISTS tool_files)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "asked for the tools, the parent's install left out ${prefix}/${f}")
    endif()
  endforeach()
  file(GLOB_RECURSE imports ${prefix}/*/QuorvelClientTools.cmake)
  if(NOT imports)
    message(FATAL_ERROR "asked for the tools, the parent's install left out quorvel::refserver")
  endif()
endfunction()

run(${CMAKE_COMMAND} --build ${build} -j ${JOBS})
run(${CMAKE_CTEST_COMMAND} --test-dir ${build} --output-on-failure)
# The parent installs itself, and with it our library and its package, but not the tools it
# built for its tests.
run(${CMAKE_COMMAND} --install ${build} --prefix ${WORK_DIR}/prefix)
installed_tools(${WORK_DIR}/prefix found)
if(found)
  message(FATAL_ERROR "the parent installed tools it did not ask for: ${found}")
endif()
# Asked for, through the component ...
run(${CMAKE_COMMAND} --install ${build} --prefix ${WORK_DIR}/prefix --component tools)
expect_tools(${WORK_DIR}/prefix)
# ... or the option, with the parent's plain install.
run(${CMAKE_COMMAND} -DQUORVEL_INSTALL_TOOLS=ON ${build})
run(${CMAKE_COMMAND} --install ${build} --prefix ${WORK_DIR}/prefix-tools)
expect_tools(${WORK_DIR}/prefix-tools)
run(${CMAKE_COMMAND} -S ${parent_dir}/downstream -B ${WORK_DIR}/downstream
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/downstream)
run(${WORK_DIR}/prefix/bin/quorvel-refserver --port 0 --run ${WORK_DIR}/downstream/downstream)
