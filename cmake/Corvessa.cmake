# Helpers shared by every module's CMakeLists.txt.
#
# corvessa_module(<name> SOURCES ... [LINUX ...] [WINDOWS ...] [DEPS ...])
#   A static library for one module of src/. LINUX / WINDOWS list the platform
#   files (foo_linux.cpp / foo_windows.cpp); only the ones for the target are built.
#   The include root is src/, so code includes "log/log.hpp", "packet/packet.hpp", ...
#
# corvessa_test(<name> SOURCES ... DEPS ... [LABELS ...] [NO_WINE])
#   A GoogleTest executable registered with CTest as one test. Under the MinGW
#   build CTest runs it through Wine (CMAKE_CROSSCOMPILING_EMULATOR).

function(corvessa_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LINUX;WINDOWS;DEPS" ${ARGN})
  set(srcs ${M_SOURCES})
  if(WIN32)
    list(APPEND srcs ${M_WINDOWS})
  else()
    list(APPEND srcs ${M_LINUX})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  if(M_DEPS)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  endif()
endfunction()

function(corvessa_test name)
  cmake_parse_arguments(T "NO_WINE" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(WIN32 AND T_NO_WINE)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 300)
endfunction()

set(CORVESSA_RELAY_ONLY_FOLDERS common log relay_frame relay_link relay_server)

# Adds every direct subfolder of `dir` that has a CMakeLists.txt, in name
# order, so a new module folder needs no edit elsewhere.
function(corvessa_add_subfolders dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      # The ThreadSanitizer build takes only the relay server, the relay link
      # and what they stand on.
      if(CORVESSA_RELAY_ONLY AND NOT child IN_LIST CORVESSA_RELAY_ONLY_FOLDERS)
        continue()
      endif()
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# corvessa_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer executable. The
# fuzz preset builds everything with -fsanitize=fuzzer-no-link; the target
# itself links the fuzzer's main.
function(corvessa_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_property(GLOBAL APPEND PROPERTY CORVESSA_FUZZERS ${name})
endfunction()

# corvessa_bench(<name> SOURCES ... DEPS ...): a Google Benchmark executable
# (or a plain program that prints its own figures, with PLAIN).
function(corvessa_bench name)
  cmake_parse_arguments(B "PLAIN" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${B_DEPS})
  if(NOT B_PLAIN)
    target_link_libraries(${name} PRIVATE benchmark::benchmark)
  endif()
endfunction()
