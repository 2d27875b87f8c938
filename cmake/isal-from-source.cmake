# ISA-L's inflate for a target Debian builds no libisal for (MinGW-w64):
# Debian's own source package (cmake/debian-source.cmake) built with its own
# makefile's MinGW target (its assembly with nasm for Windows' object
# format), only its compression part (igzip and the checksums it needs), as
# a static library. Gives the imported target isal::isal, its headers under
# isa-l/ as Debian installs them.
include(${CMAKE_CURRENT_LIST_DIR}/debian-source.cmake)

set(isal_dir ${CMAKE_BINARY_DIR}/_deps/libisal)
if(NOT EXISTS ${isal_dir}/src/bin/isa-l.a)
  find_program(PROCGFX_MAKE make)
  procgfx_require(PROCGFX_MAKE "make, for ISA-L's own makefile" make)
  find_program(PROCGFX_NASM nasm)
  procgfx_require(PROCGFX_NASM "nasm, for ISA-L's assembly" nasm)
  procgfx_require_check()
  procgfx_debian_source(libisal ${isal_dir})
  # Without debugging information, and the source folder's path mapped
  # away, so that a build in another folder gives the same programs.
  cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  procgfx_source_step(${isal_dir} "building" ${PROCGFX_MAKE} -C ${isal_dir}/src -f Makefile.unx -j${jobs}
            arch=mingw units=igzip CC=${CMAKE_C_COMPILER} AR=${CMAKE_AR} AS=${PROCGFX_NASM}
            DEBUG= DEBUG_nasm= "CFLAGS_mingw=-ffile-prefix-map=${isal_dir}/src=isa-l" lib)
endif()
file(MAKE_DIRECTORY ${isal_dir}/include/isa-l)
file(GLOB isal_headers ${isal_dir}/src/include/*.h)
file(COPY ${isal_headers} DESTINATION ${isal_dir}/include/isa-l)
add_library(isal::isal STATIC IMPORTED)
set_target_properties(isal::isal PROPERTIES
  IMPORTED_LOCATION ${isal_dir}/src/bin/isa-l.a
  INTERFACE_INCLUDE_DIRECTORIES ${isal_dir}/include)
