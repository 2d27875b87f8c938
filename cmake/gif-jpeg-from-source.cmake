# giflib and libjpeg-turbo for a target Debian builds neither for
# (MinGW-w64): Debian's own source packages (cmake/debian-source.cmake),
# built for the target with this build's toolchain as static libraries.
# Gives the imported targets gif::gif and jpeg::jpeg.
include(${CMAKE_CURRENT_LIST_DIR}/debian-source.cmake)

# giflib builds with a makefile of its own; its library is six C files,
# built here by a small project written beside them.
set(gif_dir ${CMAKE_BINARY_DIR}/_deps/giflib)
if(NOT EXISTS ${gif_dir}/build/libgif.a)
  procgfx_debian_source(giflib ${gif_dir})
  file(WRITE ${gif_dir}/project/CMakeLists.txt
"cmake_minimum_required(VERSION 3.25)
project(giflib C)
set(s ${gif_dir}/src)
add_library(gif STATIC \${s}/dgif_lib.c \${s}/egif_lib.c \${s}/gifalloc.c \${s}/gif_err.c \${s}/gif_hash.c
  \${s}/openbsd-reallocarray.c)
")
  procgfx_source_step(${gif_dir} "configuring" ${CMAKE_COMMAND} -S ${gif_dir}/project -B ${gif_dir}/build
            -G ${CMAKE_GENERATOR} -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DCMAKE_BUILD_TYPE=Release)
  procgfx_source_step(${gif_dir} "building" ${CMAKE_COMMAND} --build ${gif_dir}/build)
endif()
add_library(gif::gif STATIC IMPORTED)
set_target_properties(gif::gif PROPERTIES
  IMPORTED_LOCATION ${gif_dir}/build/libgif.a
  INTERFACE_INCLUDE_DIRECTORIES ${gif_dir}/src)

# libjpeg-turbo's own CMake build: the static libjpeg only, without its
# SIMD code (which needs an assembler the machine may lack).
set(jpeg_dir ${CMAKE_BINARY_DIR}/_deps/libjpeg-turbo)
if(NOT EXISTS ${jpeg_dir}/build/libjpeg.a)
  procgfx_debian_source(libjpeg-turbo ${jpeg_dir})
  procgfx_source_step(${jpeg_dir} "configuring" ${CMAKE_COMMAND} -S ${jpeg_dir}/src -B ${jpeg_dir}/build
            -G ${CMAKE_GENERATOR} -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${jpeg_dir}/unused -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
            -Wno-dev -Wno-deprecated)
  procgfx_source_step(${jpeg_dir} "building" ${CMAKE_COMMAND} --build ${jpeg_dir}/build --target jpeg-static)
endif()
add_library(jpeg::jpeg STATIC IMPORTED)
set_target_properties(jpeg::jpeg PROPERTIES
  IMPORTED_LOCATION ${jpeg_dir}/build/libjpeg.a
  INTERFACE_INCLUDE_DIRECTORIES "${jpeg_dir}/src;${jpeg_dir}/build")
