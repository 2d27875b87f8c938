# procgfx_require(FOUND WHAT PACKAGE): a required dependency, named by the
# Debian package that brings it. Missing ones are gathered, and configure
# stops at the end of the top directory (or at procgfx_require_check())
# naming them all, with one `apt-get install' line for all the packages to
# install. Before procgfx_require_gather() (in a toolchain file, a
# try_compile project) a missing one stops configure at once. A package of
# another architecture (`libspng-dev:s390x') goes into the cross build's
# PROCGFX_TARGET_ROOT; PROCGFX_REQUIRE_HINT, when set, says more.
#
# Every package named here must be in cmake/packages.txt, the one list of
# build packages that README.md's apt line shows and .ci/run installs.

function(procgfx_require found what package)
  set_property(GLOBAL APPEND PROPERTY PROCGFX_REQUIRE_ASKED ${package})
  if(${found})
    return()
  endif()
  set(why "${what} (${package})")
  if(PROCGFX_REQUIRE_HINT)
    string(APPEND why ": ${PROCGFX_REQUIRE_HINT}")
  endif()
  get_property(gathering GLOBAL PROPERTY PROCGFX_REQUIRE_GATHERING)
  set_property(GLOBAL APPEND PROPERTY PROCGFX_REQUIRE_WHAT "${why}")
  if(package MATCHES ":" AND PROCGFX_TARGET_ROOT)
    set_property(GLOBAL APPEND PROPERTY PROCGFX_REQUIRE_TARGET ${package})
  else()
    set_property(GLOBAL APPEND PROPERTY PROCGFX_REQUIRE_HOST ${package})
  endif()
  if(NOT gathering)
    procgfx_require_check()
  endif()
endfunction()

# procgfx_require_check(): stop now if anything required is missing.
function(procgfx_require_check)
  get_property(what GLOBAL PROPERTY PROCGFX_REQUIRE_WHAT)
  if(NOT what)
    return()
  endif()
  get_property(host GLOBAL PROPERTY PROCGFX_REQUIRE_HOST)
  get_property(target GLOBAL PROPERTY PROCGFX_REQUIRE_TARGET)
  list(REMOVE_DUPLICATES host)
  list(REMOVE_DUPLICATES target)
  list(REMOVE_DUPLICATES what)
  list(JOIN what "\n  " what)
  set(text "not found, with the Debian package that brings each:\n  ${what}\n")
  if(host)
    list(JOIN host " " host)
    string(APPEND text "install them all with:\n  apt-get install ${host}\n")
  endif()
  if(target)
    list(JOIN target " " target)
    string(APPEND text "unpack ${target} into ${PROCGFX_TARGET_ROOT} (apt-get download, dpkg -x), as .ci/run does\n")
  endif()
  message(FATAL_ERROR "${text}")
endfunction()

# procgfx_require_gather(): from here on, gather what is missing and stop at
# the end of the calling directory (the top one). The packages asked for go
# into required-packages.txt in the build tree, for the test that holds them
# to cmake/packages.txt.
macro(procgfx_require_gather)
  set_property(GLOBAL PROPERTY PROCGFX_REQUIRE_GATHERING TRUE)
  cmake_language(DEFER CALL procgfx_require_end)
endmacro()
function(procgfx_require_end)
  get_property(asked GLOBAL PROPERTY PROCGFX_REQUIRE_ASKED)
  list(REMOVE_DUPLICATES asked)
  list(JOIN asked "\n" asked)
  file(WRITE ${CMAKE_BINARY_DIR}/required-packages.txt "${asked}\n")
  procgfx_require_check()
endfunction()
