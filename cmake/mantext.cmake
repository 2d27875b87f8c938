# cmake -DGROFF=... -DIN=page.1 -DOUT=page.txt -P mantext.cmake: a manual
# page as plain text (no bold, underline or escape sequences), for readers
# without man.
execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u -P-o ${IN}
  OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff failed on ${IN}")
endif()
