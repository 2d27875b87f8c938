# libspng for a target Debian ships no libspng for (MinGW-w64): Debian's own
# source package (cmake/debian-source.cmake) built for the target with this
# build's toolchain, as a static library that the programs link together
# with zlib from libz-mingw-w64-dev. Gives the imported target spng::spng.
include(${CMAKE_CURRENT_LIST_DIR}/debian-source.cmake)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB)
procgfx_require(ZLIB_FOUND "zlib for the target" libz-mingw-w64-dev)

set(spng_dir ${CMAKE_BINARY_DIR}/_deps/libspng)
if(NOT EXISTS ${spng_dir}/build/libspng_static.a)
  procgfx_debian_source(libspng ${spng_dir})
  # libspng's own build, for this target; only its static library is built
  # and used, from where it lies.
  procgfx_source_step(${spng_dir} "configuring" ${CMAKE_COMMAND} -S ${spng_dir}/src -B ${spng_dir}/build
            -G ${CMAKE_GENERATOR} -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DCMAKE_BUILD_TYPE=Release -DBUILD_EXAMPLES=OFF -DZLIB_USE_STATIC_LIBS=ON -Wno-dev -Wno-deprecated)
  procgfx_source_step(${spng_dir} "building" ${CMAKE_COMMAND} --build ${spng_dir}/build --target spng_static)
endif()

add_library(spng::spng STATIC IMPORTED)
set_target_properties(spng::spng PROPERTIES
  IMPORTED_LOCATION ${spng_dir}/build/libspng_static.a
  INTERFACE_INCLUDE_DIRECTORIES ${spng_dir}/src/spng
  INTERFACE_COMPILE_DEFINITIONS SPNG_STATIC
  INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
