# The API reference: Doxygen over the public headers and docs/, with warnings as errors, so an
# undocumented public name fails the build. `cmake --build build --target docs` writes
# build/docs/api/html/index.html. Asked for with QUORVEL_BUILD_DOCS, it is part of the default build,
# so an install (component "doc") has it to install.
find_package(Doxygen 1.9.4 REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUORVEL_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs/api)
configure_file(${PROJECT_SOURCE_DIR}/docs/api/Doxyfile.in ${PROJECT_BINARY_DIR}/docs/Doxyfile @ONLY)
file(GLOB QUORVEL_DOCS_INPUTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/quorvel/*.h
     ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/api/*.md)
add_custom_command(
  OUTPUT ${QUORVEL_DOCS_OUTPUT}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORVEL_DOCS_OUTPUT}
  COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/docs/Doxyfile
  DEPENDS ${QUORVEL_DOCS_INPUTS} ${PROJECT_SOURCE_DIR}/docs/api/doc_filter.py
          ${PROJECT_BINARY_DIR}/docs/Doxyfile
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "API reference (Doxygen)"
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${QUORVEL_DOCS_OUTPUT}/html/index.html)
