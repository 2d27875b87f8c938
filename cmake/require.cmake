# procgfx_require(FOUND WHAT PACKAGE): stop configuring when a required
# dependency is missing, naming the Debian package that brings it. A
# package of another architecture (`libspng-dev:s390x') goes into the cross
# build's PROCGFX_TARGET_ROOT; PROCGFX_REQUIRE_HINT, when set, says more.
function(procgfx_require found what package)
  if(${found})
    return()
  endif()
  if(package MATCHES ":" AND PROCGFX_TARGET_ROOT)
    set(how "unpack it into ${PROCGFX_TARGET_ROOT} (apt-get download, dpkg -x), as .ci/run does")
  else()
    set(how "install it with: apt-get install ${package}")
  endif()
  if(PROCGFX_REQUIRE_HINT)
    string(APPEND how "; ${PROCGFX_REQUIRE_HINT}")
  endif()
  message(FATAL_ERROR "${what} not found: it comes with Debian's package `${package}'; ${how}")
endfunction()
