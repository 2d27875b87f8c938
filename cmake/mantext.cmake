# cmake -DGROFF=... -DIN=page.1 -DOUT=page.txt -P mantext.cmake: a manual
# page as plain text (no bold, underline or escape sequences), for readers
# without man, with CR LF line endings (it goes into the Windows zip): its
# Windows text (the pages' register `windows' set), words never hyphenated
# across lines (HY 0), so that a search finds them.
execute_process(COMMAND ${GROFF} -man -Tascii -rwindows=1 -rHY=0 -P-c -P-b -P-u -P-o ${IN}
  OUTPUT_VARIABLE text RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff failed on ${IN}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
