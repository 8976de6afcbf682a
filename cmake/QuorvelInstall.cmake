include(CMakePackageConfigHelpers)

set(QUORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuorvelClient)

install(TARGETS quorvel_client EXPORT QuorvelClientTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorvel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${QUORVEL_GENERATED_INCLUDE_DIR}/quorvel/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvel)
install(EXPORT QuorvelClientTargets NAMESPACE quorvel:: DESTINATION ${QUORVEL_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorvelClientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorvelClientConfig.cmake INSTALL_DESTINATION ${QUORVEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorvelClientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorvelClientConfig.cmake
              ${PROJECT_BINARY_DIR}/QuorvelClientConfigVersion.cmake
        DESTINATION ${QUORVEL_CMAKE_DIR})

# A build-tree export lets a neighbouring project use this build without installing it.
export(EXPORT QuorvelClientTargets NAMESPACE quorvel::
       FILE ${PROJECT_BINARY_DIR}/QuorvelClientTargets.cmake)

if(BUILD_SHARED_LIBS)
  set(QUORVEL_PC_CFLAGS "-DQUORVEL_SHARED")
  set(QUORVEL_PC_LIBS_PRIVATE "")
  set(QUORVEL_PC_REQUIRES_PRIVATE "")
else()
  set(QUORVEL_PC_CFLAGS "")
  set(QUORVEL_PC_LIBS_PRIVATE "-pthread")
  set(QUORVEL_PC_REQUIRES_PRIVATE "krb5-gssapi")
endif()
if(WIN32)
  # Winsock and SSPI, which a static library leaves to the application's link, in place of
  # GSS-API.
  string(APPEND QUORVEL_PC_LIBS_PRIVATE " -lws2_32 -lsecur32")
  set(QUORVEL_PC_REQUIRES_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvel-client.pc.in
               ${PROJECT_BINARY_DIR}/quorvel-client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvel-client.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The reference server goes with the library, so applications can run it in their own tests.
if(TARGET quorvel-refserver)
  install(TARGETS quorvel-refserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
