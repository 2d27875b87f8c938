# Reproducible builds: the same sources give the same bytes of every
# program, library and package wherever and whenever they are built.
#
# No build path inside the binaries: file names in __FILE__ and in the debug
# information are taken relative to the source and build trees (the build
# tree's map is given last, so that it wins inside the source tree).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
# No link time in Windows programs (the PE header's time stamp).
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

# The packages' and the zip's members are dated SOURCE_DATE_EPOCH: the
# environment's when cpack runs with one, else the date of the changelog's
# newest entry (as Debian's own package builds take it), handed to cpack
# through its project configuration file. Members are stored in sorted order.
function(procgfx_changelog_epoch out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog signoff REGEX "^ -- " LIMIT_COUNT 1)
  set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT signoff MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])$")
    message(FATAL_ERROR "packaging/changelog: the newest entry's sign-off line has no date as Debian writes it (${signoff})")
  endif()
  set(d ${CMAKE_MATCH_1})
  list(FIND month_names ${CMAKE_MATCH_2} m)
  math(EXPR m "${m} + 1")
  set(y ${CMAKE_MATCH_3})
  math(EXPR clock "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
  math(EXPR zone "${CMAKE_MATCH_7}(${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")
  # Days since 1970-01-01 of the civil date (years from March, so that the
  # leap day ends a year).
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 9")
  else()
    math(EXPR m "${m} - 3")
  endif()
  math(EXPR days "${y} * 365 + ${y} / 4 - ${y} / 100 + ${y} / 400 + (153 * ${m} + 2) / 5 + ${d} - 1 - 719468")
  math(EXPR epoch "${days} * 86400 + ${clock} - ${zone}")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()
procgfx_changelog_epoch(PROCGFX_SOURCE_DATE_EPOCH)
file(WRITE ${PROJECT_BINARY_DIR}/cpack-project.cmake
  "# Written by cmake/reproducible.cmake.\n"
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n"
  "  set(ENV{SOURCE_DATE_EPOCH} ${PROCGFX_SOURCE_DATE_EPOCH})\n"
  "endif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-project.cmake)
