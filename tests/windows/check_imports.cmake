# cmake -DOBJDUMP=<objdump> -DEXE=<program.exe> -P check_imports.cmake
#
# Fails when the program's import table names a DLL that is not one of the
# KnownDLLs, which Windows maps from its system folder whatever the program's
# folder holds. Everything else must be loaded at run time from the system
# folder (LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32).
cmake_minimum_required(VERSION 3.25)

set(allowed
  advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll gdiplus.dll imagehlp.dll
  imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll ole32.dll oleaut32.dll psapi.dll rpcrt4.dll
  sechost.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll wldap32.dll ws2_32.dll
  # Loaded before anything else in every process, from the system folder.
  ntdll.dll)

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "no import table found in ${EXE}")
endif()

set(bad)
foreach(line ${lines})
  string(REGEX REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  message(STATUS "imports ${dll}")
  if(NOT lower IN_LIST allowed)
    list(APPEND bad ${dll})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "imports DLLs that are not KnownDLLs: ${bad}")
endif()
