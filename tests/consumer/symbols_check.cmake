# The shared library exports the public API and nothing else: every dynamic symbol it defines is
# in namespace QuorvelCSC (or is the type information or virtual table of a class there), and
# the name it belongs to is declared in a public header, so no internal helper and no template
# instantiation of the standard library leaks into the ABI.
#
#   cmake -DLIBRARY=<libquorvel-client.so> -DHEADERS=<include/quorvel> -P symbols_check.cmake
cmake_minimum_required(VERSION 3.20)

find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY} OUTPUT_VARIABLE out
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${LIBRARY}")
endif()

# The identifiers the public headers declare or use, comments left out.
file(GLOB headers ${HEADERS}/*.h)
set(public_code "")
foreach(h IN LISTS headers)
  file(STRINGS ${h} lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" line "${line}")
    string(APPEND public_code "${line}\n")
  endforeach()
endforeach()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z_0-9]*" public_names "${public_code}")
list(REMOVE_DUPLICATES public_names)

string(REPLACE "\n" ";" lines "${out}")
set(bad "")
set(count 0)
foreach(line IN LISTS lines)
  # "<address> <type> <demangled name>"; absolute symbols have no address to speak of.
  if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.*)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  math(EXPR count "${count} + 1")
  string(REGEX REPLACE "^(typeinfo name for|typeinfo for|vtable for|VTT for|guard variable for) "
                       "" entity "${name}")
  if(NOT entity MATCHES "^QuorvelCSC::(nrbf::)?([A-Za-z_][A-Za-z_0-9]*)")
    string(APPEND bad "  ${name}\n")
    continue()
  endif()
  if(NOT CMAKE_MATCH_2 IN_LIST public_names)
    string(APPEND bad "  ${name} (${CMAKE_MATCH_2} is in no public header)\n")
  endif()
endforeach()

if(NOT bad STREQUAL "")
  message(FATAL_ERROR "${LIBRARY} exports symbols outside its public API:\n${bad}")
endif()
# A library that exported nothing of its API would pass the loop above.
if(NOT out MATCHES "QuorvelCSC::Client::Connect" OR count LESS 20)
  message(FATAL_ERROR "${LIBRARY} does not export the public API (${count} symbols)")
endif()
message(STATUS "${count} exported symbols, all of the public API")
