# libwebp's decoder and libtiff for a target Debian builds neither for
# (MinGW-w64): Debian's own source packages (cmake/debian-source.cmake),
# built for the target with this build's toolchain as static libraries,
# each with its own CMake build and nothing beyond what pic reads: libtiff
# with its built-in codecs, zlib's (deflate) and the libjpeg built beside it
# (gif-jpeg-from-source.cmake, included first). Gives the imported targets
# webp::webp and tiff::tiff.
include(${CMAKE_CURRENT_LIST_DIR}/debian-source.cmake)

set(webp_dir ${CMAKE_BINARY_DIR}/_deps/libwebp)
if(NOT EXISTS ${webp_dir}/build/libwebpdecoder.a)
  procgfx_debian_source(libwebp ${webp_dir})
  procgfx_source_step(${webp_dir} "configuring" ${CMAKE_COMMAND} -S ${webp_dir}/src -B ${webp_dir}/build
            -G ${CMAKE_GENERATOR} -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF
            -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF
            -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF -DWEBP_USE_THREAD=OFF -Wno-dev)
  procgfx_source_step(${webp_dir} "building" ${CMAKE_COMMAND} --build ${webp_dir}/build --target webpdecoder)
endif()
add_library(webp::webp STATIC IMPORTED)
set_target_properties(webp::webp PROPERTIES
  IMPORTED_LOCATION ${webp_dir}/build/libwebpdecoder.a
  INTERFACE_INCLUDE_DIRECTORIES ${webp_dir}/src/src)

find_package(ZLIB)
procgfx_require(ZLIB_FOUND "zlib for the target" libz-mingw-w64-dev)
set(tiff_dir ${CMAKE_BINARY_DIR}/_deps/tiff)
if(NOT EXISTS ${tiff_dir}/build/libtiff/libtiff.a)
  procgfx_debian_source(tiff ${tiff_dir})
  procgfx_source_step(${tiff_dir} "configuring" ${CMAKE_COMMAND} -S ${tiff_dir}/src -B ${tiff_dir}/build
            -G ${CMAKE_GENERATOR} -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF
            -Dtiff-docs=OFF -Dtiff-deprecated=OFF -Dcxx=OFF -Dzlib=ON -DZLIB_INCLUDE_DIR=${ZLIB_INCLUDE_DIRS}
            -DZLIB_LIBRARY=${ZLIB_LIBRARIES} -Dlibdeflate=OFF -Dpixarlog=OFF -Djpeg=ON
            "-DJPEG_INCLUDE_DIR=${jpeg_dir}/src\;${jpeg_dir}/build" -DJPEG_LIBRARY=${jpeg_dir}/build/libjpeg.a
            -Dold-jpeg=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Wno-dev)
  procgfx_source_step(${tiff_dir} "building" ${CMAKE_COMMAND} --build ${tiff_dir}/build --target tiff)
endif()
add_library(tiff::tiff STATIC IMPORTED)
set_target_properties(tiff::tiff PROPERTIES
  IMPORTED_LOCATION ${tiff_dir}/build/libtiff/libtiff.a
  INTERFACE_INCLUDE_DIRECTORIES "${tiff_dir}/src/libtiff;${tiff_dir}/build/libtiff"
  INTERFACE_LINK_LIBRARIES "jpeg::jpeg;${ZLIB_LIBRARIES}")
