# The shared library exports the public API and nothing else: every dynamic symbol it defines is
# in namespace QuorvelCSC (or is the type information or virtual table of a class there), and
# the name it belongs to is declared in a public header, so no internal helper and no template
# instantiation of the standard library leaks into the ABI. Nor does a private member that only
# the library can call: a private member function that no code of the headers names beside its
# declaration (so no inline code calls it), or any member of a private nested type that the
# headers only declare.
#
#   cmake -DLIBRARY=<libquorvel-client.so> -DHEADERS=<include/quorvel>[|<more>] -P symbols_check.cmake
# (more folders of public headers, such as the build tree's, which holds the generated version.h)
cmake_minimum_required(VERSION 3.20)

find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY} OUTPUT_VARIABLE out
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${LIBRARY}")
endif()

# The identifiers the public headers declare or use, comments left out.
string(REPLACE "|" ";" header_dirs "${HEADERS}")
set(headers "")
foreach(dir IN LISTS header_dirs)
  file(GLOB found ${dir}/*.h)
  list(APPEND headers ${found})
endforeach()
set(public_code "")
foreach(h IN LISTS headers)
  file(STRINGS ${h} lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" line "${line}")
    string(APPEND public_code "${line}\n")
  endforeach()
endforeach()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z_0-9]*" public_uses "${public_code}")
set(public_names ${public_uses})
list(REMOVE_DUPLICATES public_names)

# The private members of the headers' classes, as "Class::name", read from the layout that
# clang-format gives them: a class opens at the start of a line and closes with "};" there, its
# access specifiers stand one space in and its members two. Functions whose name is written once
# in all the headers, and nested types that are declared but not defined there, are the
# library's own.
set(private_functions "")
set(private_types "")
foreach(h IN LISTS headers)
  file(STRINGS ${h} lines)
  set(class "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" line "${line}")
    if(line MATCHES "^(class|struct) (QUORVEL_EXPORT )?([A-Za-z_][A-Za-z_0-9]*)[^;]*{")
      set(class ${CMAKE_MATCH_3})
      set(access public)
      if(CMAKE_MATCH_1 STREQUAL "class")
        set(access private)
      endif()
    elseif(class STREQUAL "")
      continue()
    elseif(line MATCHES "^}")
      set(class "")
    elseif(line MATCHES "^ (public|protected|private):")
      set(access ${CMAKE_MATCH_1})
    elseif(access STREQUAL "private" AND line MATCHES "^  [^ ]")
      if(line MATCHES "^  (struct|class) ([A-Za-z_][A-Za-z_0-9]*);$")
        list(APPEND private_types "${class}::${CMAKE_MATCH_2}")
      elseif(line MATCHES "^ [^(]*[^A-Za-z_0-9~(]([A-Za-z_][A-Za-z_0-9]*)\\(")
        set(name ${CMAKE_MATCH_1})
        set(uses ${public_uses})
        list(FILTER uses INCLUDE REGEX "^${name}$")
        list(LENGTH uses n)
        if(n EQUAL 1)
          list(APPEND private_functions "${class}::${name}")
        endif()
      endif()
    endif()
  endforeach()
endforeach()
# The check would pass having read nothing if the layout it reads changed.
if(private_functions STREQUAL "")
  message(FATAL_ERROR "no private members found in ${HEADERS}: has their layout changed?")
endif()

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
    continue()
  endif()
  # Class::member pairs along the qualified name, arguments and ABI tags left out.
  string(REGEX REPLACE "\\(.*$" "" qualified "${entity}")
  string(REGEX REPLACE "\\[abi:[A-Za-z0-9_]*\\]" "" qualified "${qualified}")
  string(REPLACE "::" ";" parts "${qualified}")
  list(LENGTH parts n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 1 ${last})
    math(EXPR before "${i} - 1")
    list(GET parts ${before} outer)
    list(GET parts ${i} inner)
    if("${outer}::${inner}" IN_LIST private_functions)
      string(APPEND bad "  ${name} (a private member that only the library calls)\n")
      break()
    elseif("${outer}::${inner}" IN_LIST private_types)
      string(APPEND bad "  ${name} (a member of a private type)\n")
      break()
    endif()
  endforeach()
endforeach()

if(NOT bad STREQUAL "")
  message(FATAL_ERROR "${LIBRARY} exports symbols outside its public API:\n${bad}")
endif()
# A library that exported nothing of its API would pass the loop above.
if(NOT out MATCHES "QuorvelCSC::Client::Connect" OR count LESS 20)
  message(FATAL_ERROR "${LIBRARY} does not export the public API (${count} symbols)")
endif()
message(STATUS "${count} exported symbols, all of the public API")
