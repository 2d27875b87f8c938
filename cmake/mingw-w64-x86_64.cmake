# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads);
# programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/require.cmake)
find_program(PROCGFX_MINGW_CXX x86_64-w64-mingw32-g++-posix)
procgfx_require(PROCGFX_MINGW_CXX "MinGW-w64's C++ compiler" g++-mingw-w64-x86-64-posix)
find_program(PROCGFX_WINE wine)
procgfx_require(PROCGFX_WINE "Wine" wine)
# Without its preloader Wine cannot reserve the addresses it needs before
# the system's loader maps something there, and a program fails to start now
# and then (c0000018, the shared user data).
find_program(PROCGFX_WINE_PRELOADER wine64-preloader PATHS /usr/lib/wine NO_DEFAULT_PATH)
procgfx_require(PROCGFX_WINE_PRELOADER "Wine's preloader" wine64-preloader)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The C++ runtime and pthreads linked in, so that the programs run without
# MinGW's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Programs run under Wine in a prefix of the build's own, through
# wine-run.sh, which starts and boots it once for every program after.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
# Only the target's pkg-config files: the host's libspng is not the target's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/x86_64-w64-mingw32/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
