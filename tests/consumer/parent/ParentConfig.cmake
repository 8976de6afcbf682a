include(CMakeFindDependencyMacro)
find_dependency(QuorvelClient CONFIG)
include(${CMAKE_CURRENT_LIST_DIR}/ParentTargets.cmake)
