# cmake -D COMPILER=<c++> -D INCLUDES=<dir;dir> -D FOLDER=<dir> -P check_boost_free.cmake
#
# Fails when any header or source in FOLDER includes a Boost header, directly
# or through the headers it includes. Run after each build of the relay's
# core (core/CMakeLists.txt); every file of the folder is checked, so a new
# one is covered without a word here.
file(GLOB files ${FOLDER}/*.hpp ${FOLDER}/*.cpp)
list(SORT files)
set(include_flags)
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags -I${dir})
endforeach()

# One run of the preprocessor for the lot; the file to blame is looked for
# only when there is one.
execute_process(
  COMMAND ${COMPILER} -std=c++20 -x c++ -M ${include_flags} ${files}
  OUTPUT_VARIABLE dependencies
  ERROR_VARIABLE errors
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot list what the relay's core includes:\n${errors}")
endif()
if(NOT dependencies MATCHES "[/\\\\]boost[/\\\\]")
  return()
endif()
foreach(file IN LISTS files)
  execute_process(
    COMMAND ${COMPILER} -std=c++20 -x c++ -M ${include_flags} ${file}
    OUTPUT_VARIABLE dependencies)
  string(REGEX MATCH "[^ \t\r\n\\\\]*[/\\\\]boost[/\\\\][^ \t\r\n\\\\]*" boost_header "${dependencies}")
  if(boost_header)
    message(FATAL_ERROR "${file} reaches Boost (${boost_header}): the relay's core stays free of it; "
                        "what needs Asio or Beast belongs to its network side (src/relay_server/net)")
  endif()
endforeach()
message(FATAL_ERROR "the relay's core reaches Boost, but no single file of it does")
