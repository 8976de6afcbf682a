include(CMakePackageConfigHelpers)

# Install components, which the Debian packages follow: "runtime" is the shared library,
# "development" the headers, the static library, the linker name and the package files, "tools"
# the reference server, quorvel-dump and their manual pages.
set(QUORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuorvelClient)

if(BUILD_SHARED_LIBS)
  set(QUORVEL_VARIANT shared)
else()
  set(QUORVEL_VARIANT static)
endif()

install(TARGETS quorvel_client EXPORT QuorvelClientTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorvel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)
install(FILES ${QUORVEL_GENERATED_INCLUDE_DIR}/quorvel/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvel COMPONENT development)
# Each variant has its own targets file, both naming quorvel::client; the config file picks one,
# so a static and a shared install can share a prefix.
install(EXPORT QuorvelClientTargets NAMESPACE quorvel:: DESTINATION ${QUORVEL_CMAKE_DIR}
        FILE QuorvelClientTargets-${QUORVEL_VARIANT}.cmake COMPONENT development)
if(TARGET quorvel_client_static)
  install(TARGETS quorvel_client_static EXPORT QuorvelClientStaticTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  install(EXPORT QuorvelClientStaticTargets NAMESPACE quorvel:: DESTINATION ${QUORVEL_CMAKE_DIR}
          FILE QuorvelClientTargets-static.cmake COMPONENT development)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorvelClientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorvelClientConfig.cmake INSTALL_DESTINATION ${QUORVEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorvelClientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorvelClientConfig.cmake
              ${PROJECT_BINARY_DIR}/QuorvelClientConfigVersion.cmake
        DESTINATION ${QUORVEL_CMAKE_DIR} COMPONENT development)

# A build-tree export lets a neighbouring project use this build without installing it.
export(EXPORT QuorvelClientTargets NAMESPACE quorvel::
       FILE ${PROJECT_BINARY_DIR}/QuorvelClientTargets-${QUORVEL_VARIANT}.cmake)

# pkg-config: a static library brings the security package and the thread library to the
# application's link in Libs and Requires, since a plain `pkg-config --libs` is what most build
# scripts ask for; a shared library links them itself, so for it they are only the private
# fields that --static adds. (A shared install that has the static library beside it keeps the
# shared form: the linker picks the shared library for -lquorvel-client.)
set(QUORVEL_PC_CFLAGS "")
set(QUORVEL_PC_LIBS "")
set(QUORVEL_PC_LIBS_PRIVATE "")
set(QUORVEL_PC_REQUIRES "")
set(QUORVEL_PC_REQUIRES_PRIVATE "")
if(WIN32)
  set(QUORVEL_PC_SYSTEM_LIBS "-pthread -lws2_32 -lsecur32 -ladvapi32")
else()
  set(QUORVEL_PC_SYSTEM_LIBS "-pthread")
  set(QUORVEL_PC_SECURITY_MODULE "krb5-gssapi krb5 libcares")
endif()
if(BUILD_SHARED_LIBS)
  set(QUORVEL_PC_CFLAGS "-DQUORVEL_SHARED")
  set(QUORVEL_PC_LIBS_PRIVATE "${QUORVEL_PC_SYSTEM_LIBS}")
  set(QUORVEL_PC_REQUIRES_PRIVATE "${QUORVEL_PC_SECURITY_MODULE}")
else()
  set(QUORVEL_PC_LIBS "${QUORVEL_PC_SYSTEM_LIBS}")
  set(QUORVEL_PC_REQUIRES "${QUORVEL_PC_SECURITY_MODULE}")
endif()
# The prefix is written at install time, so the file names the directory it was installed to
# (`cmake --install --prefix`, or /usr inside a package) rather than a path relative to itself.
set(QUORVEL_PC_PREFIX "@QUORVEL_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvel-client.pc.in
               ${PROJECT_BINARY_DIR}/quorvel-client.pc.in @ONLY)
install(CODE "
  set(QUORVEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/quorvel-client.pc.in\"
                 \"${PROJECT_BINARY_DIR}/pkgconfig/quorvel-client.pc\" @ONLY)
  " COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/quorvel-client.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The tools go with the library, so applications can run the reference server in their own
# tests; an installed package offers it as quorvel::refserver when the tools are installed. They
# are installed only when built as tools (not when the reference server is there for our own
# tests alone), and in a parent project only when it asks (QUORVEL_INSTALL_TOOLS): otherwise
# their rules stay out of a plain install and serve only an install of the component "tools".
set(QUORVEL_TOOLS_INSTALL_OPTIONS COMPONENT tools)
if(NOT QUORVEL_INSTALL_TOOLS)
  list(APPEND QUORVEL_TOOLS_INSTALL_OPTIONS EXCLUDE_FROM_ALL)
endif()
if(QUORVEL_BUILD_TOOLS AND TARGET quorvel-refserver)
  install(TARGETS quorvel-refserver EXPORT QuorvelClientTools
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${QUORVEL_TOOLS_INSTALL_OPTIONS})
  install(EXPORT QuorvelClientTools NAMESPACE quorvel:: DESTINATION ${QUORVEL_CMAKE_DIR}
          FILE QuorvelClientTools.cmake ${QUORVEL_TOOLS_INSTALL_OPTIONS})
  set_target_properties(quorvel-refserver PROPERTIES EXPORT_NAME refserver)
endif()
if(QUORVEL_BUILD_TOOLS AND TARGET quorvel-dump)
  install(TARGETS quorvel-dump
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${QUORVEL_TOOLS_INSTALL_OPTIONS})
endif()
# Each tool's manual page lies beside its sources (tools/<tool>/<name>.1).
file(GLOB QUORVEL_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*/*.1)
if(QUORVEL_BUILD_TOOLS AND QUORVEL_MAN_PAGES)
  install(FILES ${QUORVEL_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          ${QUORVEL_TOOLS_INSTALL_OPTIONS})
endif()

# The manual and the API reference (component "doc"), when the build makes the reference.
if(QUORVEL_BUILD_DOCS)
  file(GLOB QUORVEL_MANUAL_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
  install(FILES ${QUORVEL_MANUAL_PAGES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/manual COMPONENT doc)
  install(DIRECTORY ${QUORVEL_DOCS_OUTPUT}/html DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT doc)
endif()
