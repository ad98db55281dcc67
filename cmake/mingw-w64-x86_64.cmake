# CMake toolchain for 64-bit Windows with Debian's mingw-w64 cross compilers:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake [-DOPENSSL_ROOT_DIR=...]
# The posix thread model gives std::thread and std::mutex; libgcc, libstdc++
# and winpthread are linked in, so an .exe needs no DLL beyond the system's.
# OpenSSL is the static build that scripts/build-windows.sh keeps in its cache.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)

# The -posix compilers, not the -win32 ones that Debian's alternatives may
# point the plain names at: the win32 model has no std::thread.
find_program(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
find_program(CMAKE_AR ${MINGW_TRIPLE}-gcc-ar-posix)
find_program(CMAKE_RANLIB ${MINGW_TRIPLE}-gcc-ranlib-posix)

# Whole static runtime. -static also takes winpthread's archive instead of
# libwinpthread-1.dll; the system's DLLs (KERNEL32, WS2_32...) stay imports.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# OpenSSL: the cache's newest build unless OPENSSL_ROOT_DIR is given.
set(SERBRIDGE_WIN_CACHE "$ENV{SERBRIDGE_WIN_CACHE}")
if(NOT SERBRIDGE_WIN_CACHE)
  set(SERBRIDGE_WIN_CACHE /var/cache/serbridge-win)
endif()
if(NOT OPENSSL_ROOT_DIR)
  file(GLOB cached_openssl LIST_DIRECTORIES true ${SERBRIDGE_WIN_CACHE}/openssl-*)
  list(FILTER cached_openssl EXCLUDE REGEX "\\.partial$")
  if(cached_openssl)
    list(SORT cached_openssl COMPARE NATURAL ORDER DESCENDING)
    list(GET cached_openssl 0 OPENSSL_ROOT_DIR)
  endif()
endif()
set(OPENSSL_ROOT_DIR "${OPENSSL_ROOT_DIR}" CACHE PATH "OpenSSL built for Windows")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Libraries and headers come from the mingw sysroot and the OpenSSL build
# only, never from the Linux host; programs (perl, python3) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${OPENSSL_ROOT_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests of .exe targets (add_test, gtest_discover_tests) run under Wine, in a
# prefix of the build folder that tests/windows/wine.py makes on first use.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine.py
    --prefix ${CMAKE_BINARY_DIR}/wineprefix --timeout 300 --)
