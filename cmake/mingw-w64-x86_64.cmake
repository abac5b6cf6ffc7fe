# Cross-compiles a 64-bit Windows build with Debian's mingw-w64. Everything is linked
# statically, so the programs need no DLL beyond the system's, and they run under Wine
# (cmake/wine-run) wherever CMake or CTest has to start one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# Either thread model will do: the programs start no thread. GoogleTest's build wants a C
# compiler as well.
find_program(CMAKE_CXX_COMPILER
  NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-win32 x86_64-w64-mingw32-g++
  REQUIRED)
find_program(CMAKE_C_COMPILER
  NAMES x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc-win32 x86_64-w64-mingw32-gcc
  REQUIRED)
# The resource compiler, for the program's manifest and version resource.
find_program(CMAKE_RC_COMPILER NAMES x86_64-w64-mingw32-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# The Wine prefix is thrown away with the build directory.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
