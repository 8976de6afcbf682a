include(GNUInstallDirs)

# Warnings are errors in our own code (QUORVEL_WERROR); third-party headers come in as system
# includes.
function(quorvel_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8)
    if(QUORVEL_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(QUORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 at -O3 reports overlapping copies inside std::string's own concatenation that
    # cannot happen (its -Wrestrict false positives on inlined library code).
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Lock annotations on the pool and timer are checked at compile time under clang.
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
endfunction()

if(QUORVEL_SANITIZE)
  string(REPLACE ";" "," _quorvel_san "${QUORVEL_SANITIZE}")
  add_compile_options(-fsanitize=${_quorvel_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_quorvel_san})
endif()

if(QUORVEL_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORVEL_BUILD_FUZZ needs clang (libFuzzer)")
  endif()
  # Everything is instrumented for coverage; only the fuzz executables link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
