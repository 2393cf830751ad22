# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads).
# Tests run under Wine through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-ranlib CACHE FILEPATH "")
set(CORVESSA_OBJDUMP x86_64-w64-mingw32-objdump CACHE STRING "objdump that reads PE import tables")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is header-only for us, but its headers live in /usr/include beside the
# Linux C library's. MinGW gets a folder that holds nothing but a `boost` link,
# so no Linux header can ever shadow a Windows one.
set(CORVESSA_MINGW_INCLUDE "${CMAKE_BINARY_DIR}/mingw-include")
if(NOT EXISTS "${CORVESSA_MINGW_INCLUDE}/boost")
  file(MAKE_DIRECTORY "${CORVESSA_MINGW_INCLUDE}")
  file(CREATE_LINK /usr/include/boost "${CORVESSA_MINGW_INCLUDE}/boost" SYMBOLIC)
endif()
string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${CORVESSA_MINGW_INCLUDE}")
list(APPEND CMAKE_FIND_ROOT_PATH "${CORVESSA_MINGW_INCLUDE}")
set(Boost_INCLUDE_DIR "${CORVESSA_MINGW_INCLUDE}" CACHE PATH "Boost headers for MinGW (a lone boost link)")
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)

# OpenSSL, cross-built by scripts/build-openssl-mingw.sh into a cache folder
# per version. Without an explicit OPENSSL_ROOT_DIR the newest finished build
# there is taken.
if(NOT OPENSSL_ROOT_DIR)
  if(DEFINED ENV{CORVESSA_CACHE})
    set(_corvessa_cache "$ENV{CORVESSA_CACHE}")
  else()
    set(_corvessa_cache /var/cache/corvessa)
  endif()
  file(GLOB _corvessa_openssl_stamps "${_corvessa_cache}/openssl-*-mingw64/.corvessa-stamp")
  if(_corvessa_openssl_stamps)
    list(SORT _corvessa_openssl_stamps COMPARE NATURAL ORDER DESCENDING)
    list(GET _corvessa_openssl_stamps 0 _corvessa_openssl_stamp)
    get_filename_component(_corvessa_openssl_root "${_corvessa_openssl_stamp}" DIRECTORY)
    set(OPENSSL_ROOT_DIR "${_corvessa_openssl_root}" CACHE PATH "OpenSSL cross-built for MinGW")
  endif()
endif()
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH "${OPENSSL_ROOT_DIR}")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)

# GoogleTest for the Wine tests is built from Debian's sources by our own
# package file; the Linux libgtest cannot link into a Windows program.
set(GTest_DIR "${CMAKE_CURRENT_LIST_DIR}/mingw-gtest" CACHE PATH "GoogleTest built from /usr/src/googletest")

# Windows import libraries on every link line, after our own libraries:
# the usual GNU defaults plus what OpenSSL and Asio need. The linker takes
# from an import library only what is called, so a program imports only the
# DLLs it uses. IP Helper is left out on purpose: it is no KnownDLL, so the
# launcher loads it from the system folder at run time.
set(_corvessa_win_libs "-lkernel32 -luser32 -lgdi32 -lshell32 -lole32 -loleaut32 -luuid -ladvapi32 -lrpcrt4 -lws2_32 -lmswsock -lcrypt32 -lbcrypt")
set(CMAKE_C_STANDARD_LIBRARIES "${_corvessa_win_libs}")
set(CMAKE_CXX_STANDARD_LIBRARIES "${_corvessa_win_libs}")

# Tests run under Wine in a prefix of the build tree's own, created on first
# use (see cmake/wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")

# Static runtime: one exe with no MinGW DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
