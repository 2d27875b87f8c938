# CPack's post-build script for the Windows zip: the zip written again from
# CPack's staging tree with its members in sorted order (CPack takes them in
# the order the file system lists them), dated SOURCE_DATE_EPOCH as CPack
# dates them, so that every build of the same sources gives the same bytes.
foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  # The staging tree holds the zip's one top folder.
  set(stage ${CPACK_TOPLEVEL_DIRECTORY})
  set(name ${CPACK_PACKAGE_FILE_NAME})
  if(NOT IS_DIRECTORY ${stage}/${name})
    message(FATAL_ERROR "zip-sorted: no staging tree ${stage}/${name}")
  endif()
  file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/${name}/*)
  list(SORT members)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip -- ${members}
    WORKING_DIRECTORY ${stage} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "zip-sorted: couldn't write ${zip}")
  endif()
endforeach()
