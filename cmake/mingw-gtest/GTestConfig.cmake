# GoogleTest for the MinGW build: compiled from Debian's googletest sources
# (libgtest-dev ships them in /usr/src/googletest) as part of our own build,
# with the same compiler and runtime as the tests. Only tests pull it in.
if(TARGET GTest::gtest)
  set(GTest_FOUND TRUE)
  return()
endif()

set(_corvessa_gtest_src /usr/src/googletest)
if(NOT EXISTS "${_corvessa_gtest_src}/CMakeLists.txt")
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE "no GoogleTest sources in ${_corvessa_gtest_src} (install libgtest-dev)")
  return()
endif()

set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory("${_corvessa_gtest_src}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

foreach(_corvessa_lib gtest gtest_main gmock gmock_main)
  # Their headers are theirs: no warnings of ours on them.
  get_target_property(_corvessa_inc ${_corvessa_lib} INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${_corvessa_lib} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_corvessa_inc}")
  if(NOT TARGET GTest::${_corvessa_lib})
    add_library(GTest::${_corvessa_lib} ALIAS ${_corvessa_lib})
  endif()
endforeach()
set(GTest_FOUND TRUE)
