# Packages, made by CPack from the install components (`cpack' in the build
# directory, or the last step of the windows and package workflows): for
# Windows a zip of the programs, procgfx-VERSION-win64.zip; elsewhere two
# Debian packages, procgfx (component tool) and procgfx-dev (component dev),
# each with the copyright file and changelog Debian asks for.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "procgfx maintainers <maintainers@users.noreply.c-seed-876f2ae2.example>")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/zip-sorted.cmake)
  include(CPack)
  return()
endif()

# The changelog's newest entry must be this version.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog top LIMIT_COUNT 1)
if(NOT top MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not ${PROJECT_VERSION} (${top})")
endif()
# Debian keeps manual pages and changelogs compressed.
foreach(page IN LISTS PROCGFX_MANUALS)
  list(APPEND compressed man/${page}.1)
endforeach()
list(APPEND compressed packaging/changelog)
set(gzipped)
foreach(f IN LISTS compressed)
  get_filename_component(name ${f} NAME)
  add_custom_command(OUTPUT gz/${name}.gz
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${f} -DOUT=${CMAKE_CURRENT_BINARY_DIR}/gz/${name}.gz
            -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
    DEPENDS ${f} cmake/gzip.cmake VERBATIM)
  list(APPEND gzipped ${CMAKE_CURRENT_BINARY_DIR}/gz/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${gzipped})
set(components tool dev)
set(packages procgfx procgfx-dev)
foreach(component package IN ZIP_LISTS components packages)
  install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/gz/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
list(FILTER gzipped EXCLUDE REGEX "changelog.gz$")
install(FILES ${gzipped} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME procgfx)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
# Depends from the shared libraries the programs really link.
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "build a game's palette tables and texture heap from its artwork
procgfx turns a game's source artwork (IFF ILBM/PBM, PNG, 24-bit TGA)
into the palette lookup tables, packed texture heap and texture table that
the game's 8-bit, 256-colour renderer loads. gfxview previews what a build
made and converts pictures; mksample writes a sample data tree.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME procgfx-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The C++ runtime for programs linking the archive with a C compiler: the
# building compiler's.
string(REGEX MATCH "^[0-9]+" cxx_major "${CMAKE_CXX_COMPILER_VERSION}")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libspng-dev, libdeflate-dev, libisal-dev, libgif-dev, libjpeg-dev, libwebp-dev, libtiff-dev, libstdc++-${cxx_major}-dev | libstdc++-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "picture library of procgfx (development files)
pic reads IFF ILBM/PBM, PNG, TGA, BMP, PCX, GIF and JPEG pictures,
converts pixel layouts, finds nearest colours and remaps palettes. This
package holds its header, the static library libpic.a, a CMake package
(find_package(pic) gives pic::pic) and a pkg-config file, and the
declarations of procgfx's output records (procgfx/gfxdata.h).")
include(CPack)
