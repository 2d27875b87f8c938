# procgfx_debian_source(PACKAGE DIR): Debian's source package PACKAGE,
# fetched with `apt-get source' and unpacked, checked, into DIR/src, for a
# target Debian builds no library for (MinGW-w64). The repository holds no
# copy; a fresh build directory fetches again.
#
# apt runs on a state of its own under the build tree (shared by every
# package fetched, its indexes read once), so the machine's configuration
# stays as it is and no root is needed. Its sources are the machine's own
# suites: every list apt reads, with each `deb' entry turned into `deb-src'.
# apt checks the suites' signed Release files and every file it downloads
# against them (the .dsc and the archives); dpkg-source then checks the
# .dsc's own checksums, strong ones required, and its signature where
# debian-keyring is installed.
#
# procgfx_source_step(DIR WHAT COMMAND...): runs one step in DIR, its output
# appended to DIR/steps.log; stops with that output on failure.
include_guard(GLOBAL)

function(procgfx_source_step dir what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir}
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
  file(APPEND ${dir}/steps.log "$ ${ARGN}\n${out}\n")
  if(NOT status EQUAL 0)
    get_filename_component(name ${dir} NAME)
    message(FATAL_ERROR "${name} for the target: ${what} failed (${status}):\n${out}\n(log: ${dir}/steps.log)")
  endif()
endfunction()

function(procgfx_debian_source package dir)
  find_program(PROCGFX_APT_GET apt-get)
  procgfx_require(PROCGFX_APT_GET "apt-get" apt)
  find_program(PROCGFX_DPKG_SOURCE dpkg-source)
  procgfx_require(PROCGFX_DPKG_SOURCE "dpkg-source" dpkg-dev)
  # The steps below need both at once.
  procgfx_require_check()
  set(aptdir ${CMAKE_BINARY_DIR}/_deps/apt)
  set(apt ${PROCGFX_APT_GET} -q
    -o Dir::Etc::SourceList=${aptdir}/none.list
    -o Dir::Etc::SourceParts=${aptdir}/sources.list.d
    -o Dir::State::Lists=${aptdir}/lists
    -o Dir::Cache=${aptdir}/cache)
  get_property(updated GLOBAL PROPERTY PROCGFX_APT_UPDATED)
  if(NOT updated)
    file(REMOVE_RECURSE ${aptdir})
    file(MAKE_DIRECTORY ${aptdir}/lists/partial ${aptdir}/cache/archives/partial ${aptdir}/sources.list.d)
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
      file(WRITE ${aptdir}/sources.list.d/${name} "${text}")
    endforeach()
    procgfx_source_step(${aptdir} "reading the suites' source indexes" ${apt} update)
    set_property(GLOBAL PROPERTY PROCGFX_APT_UPDATED TRUE)
  endif()

  message(STATUS "${package} for the target: fetching Debian's source package into ${dir}")
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/download)
  procgfx_source_step(${dir} "downloading the source package" ${CMAKE_COMMAND} -E chdir ${dir}/download
                      ${apt} source --download-only ${package})
  file(GLOB dsc ${dir}/download/${package}_*.dsc)
  set(signature)
  if(EXISTS /usr/share/keyrings/debian-keyring.gpg)
    set(signature --require-valid-signature)
  endif()
  procgfx_source_step(${dir} "unpacking and checking ${dsc}"
                      ${PROCGFX_DPKG_SOURCE} --require-strong-checksums ${signature} -x ${dsc} ${dir}/src)
  message(STATUS "${package} for the target: unpacked from ${dsc}")
endfunction()
