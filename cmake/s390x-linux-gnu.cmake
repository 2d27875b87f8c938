# Cross build for s390x (big-endian) Linux with Debian's cross compiler.
# The target's own libraries (libspng, giflib, libjpeg, zlib, GoogleTest)
# come from Debian's s390x packages unpacked into PROCGFX_TARGET_ROOT
# (.ci/run does that with apt-get download and dpkg -x); programs run under
# qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/require.cmake)
find_program(PROCGFX_S390X_CXX s390x-linux-gnu-g++)
procgfx_require(PROCGFX_S390X_CXX "the s390x C++ compiler" g++-s390x-linux-gnu)
find_program(PROCGFX_QEMU qemu-s390x)
procgfx_require(PROCGFX_QEMU "qemu-s390x" qemu-user)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

set(PROCGFX_TARGET_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build/s390x-root" CACHE PATH
    "The target's libraries, unpacked from Debian packages")
# try_compile projects read this file again, in the same process: without
# the root given on the command line they would point pkg-config's
# environment back at the default one.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PROCGFX_TARGET_ROOT)
# Target packages are named with their architecture in messages.
set(PROCGFX_DEBIAN_ARCH :s390x)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu "${PROCGFX_TARGET_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the target's .pc files, with their paths moved
# under the unpacked root.
set(ENV{PKG_CONFIG_LIBDIR} "${PROCGFX_TARGET_ROOT}/usr/lib/s390x-linux-gnu/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${PROCGFX_TARGET_ROOT}")

set(target_libs "${PROCGFX_TARGET_ROOT}/usr/lib/s390x-linux-gnu:${PROCGFX_TARGET_ROOT}/lib/s390x-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${target_libs}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu -E LD_LIBRARY_PATH=${target_libs})
