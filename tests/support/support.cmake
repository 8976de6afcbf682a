# GoogleTest and the test fixtures library, quorvel_test_support: included by the tests and, when
# they are off, by the benchmarks, which stand on the same loopback servers.
include_guard(GLOBAL)

if(WIN32)
  # A Windows build (a cross build above all) rarely has GoogleTest built for its target: it is
  # compiled here from source, with the same compiler and runtime as the tests.
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    set(QUORVEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${QUORVEL_GTEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest
                     EXCLUDE_FROM_ALL)
    # Its headers come in as system headers, as an installed GoogleTest's do, so that our
    # warnings-as-errors do not apply to them.
    foreach(t gtest gmock gtest_main)
      get_target_property(dirs ${t} INTERFACE_INCLUDE_DIRECTORIES)
      set_target_properties(${t} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dirs}")
    endforeach()
  endif()
else()
  find_package(GTest REQUIRED)
endif()

# Reusable fixtures: loopback servers, descriptor counting, the Kerberos environment.
if(WIN32)
  # The fixtures that run over Winsock; the others need POSIX processes and tools.
  set(QUORVEL_TEST_SUPPORT_SOURCES)
  foreach(f hex.cc loopback.cc net.cc test_server.cc fake_dns.cc wine.cc)
    list(APPEND QUORVEL_TEST_SUPPORT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${f})
  endforeach()
else()
  file(GLOB QUORVEL_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
endif()
add_library(quorvel_test_support STATIC ${QUORVEL_TEST_SUPPORT_SOURCES})
target_include_directories(quorvel_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(quorvel_test_support PUBLIC quorvel_internal GTest::gtest GTest::gmock)
if(TARGET quorvel_refserver)
  target_link_libraries(quorvel_test_support PUBLIC quorvel_refserver)
endif()
quorvel_set_warnings(quorvel_test_support)
if(TARGET quorvel_acceptor)
  # The server side of the token exchange, which the scripted test server runs.
  target_link_libraries(quorvel_test_support PUBLIC quorvel_acceptor)
endif()
