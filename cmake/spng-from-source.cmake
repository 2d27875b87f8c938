# libspng for a target Debian ships no libspng for (MinGW-w64): Debian's own
# source package, fetched with `apt-get source' into the build tree, checked,
# and built for the target with this build's toolchain, as a static library
# that the programs link together with zlib from libz-mingw-w64-dev. The
# repository holds no copy of either; a fresh build directory fetches again.
# Gives the imported target spng::spng.
#
# apt runs on a state of its own under the build tree, so the machine's
# configuration stays as it is and no root is needed. Its sources are the
# machine's own suites: every list apt reads, with each `deb' entry turned
# into `deb-src'. apt checks the suites' signed Release files and every file
# it downloads against them (the .dsc and the archives); dpkg-source then
# checks the .dsc's own checksums, strong ones required, and its signature
# where debian-keyring is installed.

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB)
procgfx_require(ZLIB_FOUND "zlib for the target" libz-mingw-w64-dev)

set(spng_dir ${CMAKE_BINARY_DIR}/_deps/libspng)
set(spng_log ${spng_dir}/steps.log)

# Runs one step, its output to the log; stops with that output on failure.
function(spng_step what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${spng_dir}
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
  file(APPEND ${spng_log} "$ ${ARGN}\n${out}\n")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "libspng for the target: ${what} failed (${status}):\n${out}\n(log: ${spng_log})")
  endif()
endfunction()

if(NOT EXISTS ${spng_dir}/build/libspng_static.a)
  find_program(PROCGFX_APT_GET apt-get)
  procgfx_require(PROCGFX_APT_GET "apt-get" apt)
  find_program(PROCGFX_DPKG_SOURCE dpkg-source)
  procgfx_require(PROCGFX_DPKG_SOURCE "dpkg-source" dpkg-dev)
  message(STATUS "libspng for the target: fetching Debian's source package into ${spng_dir}")
  file(REMOVE_RECURSE ${spng_dir})
  file(MAKE_DIRECTORY ${spng_dir}/apt/lists/partial ${spng_dir}/apt/cache/archives/partial
       ${spng_dir}/apt/sources.list.d ${spng_dir}/download)

  # The machine's source lists, as deb-src.
  set(lists)
  if(EXISTS /etc/apt/sources.list)
    list(APPEND lists /etc/apt/sources.list)
  endif()
  file(GLOB parts /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  list(APPEND lists ${parts})
  foreach(l IN LISTS lists)
    get_filename_component(name ${l} NAME)
    file(READ ${l} text)
    if(name MATCHES "\\.sources$")
      string(REGEX REPLACE "(^|\n)Types:[^\n]*" "\\1Types: deb-src" text "${text}")
    else()
      string(REGEX REPLACE "(^|\n)[ \t]*deb-src[ \t][^\n]*" "\\1" text "${text}")
      string(REGEX REPLACE "(^|\n)[ \t]*deb([ \t])" "\\1deb-src\\2" text "${text}")
    endif()
    file(WRITE ${spng_dir}/apt/sources.list.d/${name} "${text}")
  endforeach()
  set(apt ${PROCGFX_APT_GET} -q
    -o Dir::Etc::SourceList=${spng_dir}/apt/none.list
    -o Dir::Etc::SourceParts=${spng_dir}/apt/sources.list.d
    -o Dir::State::Lists=${spng_dir}/apt/lists
    -o Dir::Cache=${spng_dir}/apt/cache)

  spng_step("reading the suites' source indexes" ${apt} update)
  spng_step("downloading the source package" ${CMAKE_COMMAND} -E chdir ${spng_dir}/download
            ${apt} source --download-only libspng)
  file(GLOB dsc ${spng_dir}/download/libspng_*.dsc)
  set(signature)
  if(EXISTS /usr/share/keyrings/debian-keyring.gpg)
    set(signature --require-valid-signature)
  endif()
  spng_step("unpacking and checking ${dsc}"
            ${PROCGFX_DPKG_SOURCE} --require-strong-checksums ${signature} -x ${dsc} ${spng_dir}/src)

  # libspng's own build, for this target; only its static library is built
  # and used, from where it lies.
  spng_step("configuring" ${CMAKE_COMMAND} -S ${spng_dir}/src -B ${spng_dir}/build -G ${CMAKE_GENERATOR}
            -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
            -DCMAKE_BUILD_TYPE=Release -DBUILD_EXAMPLES=OFF -DZLIB_USE_STATIC_LIBS=ON -Wno-dev -Wno-deprecated)
  spng_step("building" ${CMAKE_COMMAND} --build ${spng_dir}/build --target spng_static)
  message(STATUS "libspng for the target: built from ${dsc}")
endif()

add_library(spng::spng STATIC IMPORTED)
set_target_properties(spng::spng PROPERTIES
  IMPORTED_LOCATION ${spng_dir}/build/libspng_static.a
  INTERFACE_INCLUDE_DIRECTORIES ${spng_dir}/src/spng
  INTERFACE_COMPILE_DEFINITIONS SPNG_STATIC
  INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
