# Debian packages, one per install component:
#
#   cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
#         -DBUILD_SHARED_LIBS=ON -DQUORVEL_INSTALL_STATIC=ON -DQUORVEL_BUILD_TESTS=OFF \
#         -DQUORVEL_BUILD_BENCH=OFF
#   cmake --build build-deb -j && (cd build-deb && cpack -G DEB)
#
# gives libquorvel-client<SOVERSION> (the shared library), libquorvel-client-dev (headers, the
# static library, the CMake package, the pkg-config file) and quorvel-tools (the reference
# server, quorvel-dump and their manual pages).
set(QUORVEL_DEB_RUNTIME libquorvel-client${PROJECT_VERSION_MAJOR})

set(CPACK_PACKAGE_NAME quorvel-client)
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_CONTACT "Quorvel client library developers <quorvel-client@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C++ client library for the Quorvel server protocol")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Debian packages install under /usr; configure with -DCMAKE_INSTALL_PREFIX=/usr too, so that the
# library goes to the multiarch directory (lib/<triplet>) that GNUInstallDirs picks for /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Only the components this build installs: a static-only build has no runtime package.
set(CPACK_COMPONENTS_ALL development)
if(BUILD_SHARED_LIBS)
  list(PREPEND CPACK_COMPONENTS_ALL runtime)
endif()
if(TARGET quorvel-refserver OR TARGET quorvel-dump)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

# The shared library's own dependencies (libc, libstdc++, libgssapi-krb5-2) come from
# dpkg-shlibdeps where it is installed (dpkg-dev), otherwise from this list.
find_program(QUORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUORVEL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The reference server links our own shared library, which dpkg-shlibdeps finds in the build
  # tree; the dependency on its package is named below.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
else()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libgssapi-krb5-2, libc-ares2")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libgssapi-krb5-2, libc-ares2")
endif()
set(QUORVEL_DEB_EXACT "(= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QUORVEL_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file, so that packages built against this one depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "C++ client library for the Quorvel server protocol: the shared library")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorvel-client-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The static library's consumers link GSS-API and c-ares themselves (its .pc file and linker name).
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libkrb5-dev, libc-ares-dev")
if(BUILD_SHARED_LIBS)
  string(PREPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
         "${QUORVEL_DEB_RUNTIME} ${QUORVEL_DEB_EXACT}, ")
endif()
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Quorvel client library: headers, static library, CMake package and pkg-config file")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quorvel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
if(BUILD_SHARED_LIBS)
  # The reference server links the shared library, which dpkg-shlibdeps cannot attribute to
  # a package while it is being built.
  if(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS)
    string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", ")
  endif()
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${QUORVEL_DEB_RUNTIME} ${QUORVEL_DEB_EXACT}")
endif()
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Quorvel reference server (for applications' tests) and the quorvel-dump capture printer")

include(CPack)
