# Cross-compiles for 64-bit Windows with MinGW-w64 (the POSIX-thread compilers, whose standard
# library has std::thread and friends). Programs are linked statically so that they run without
# any DLL beside them; the tests run under Wine when it is installed.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTM_APP=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TM_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest runs every test program through Wine; Debian keeps the 64-bit loader off the PATH.
find_program(TM_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TM_WINE})
endif()
