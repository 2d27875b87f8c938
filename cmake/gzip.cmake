# cmake -DIN=file -DOUT=file.gz -P gzip.cmake: compressed as Debian wants it
# (best compression, no name or time stamp inside, so builds repeat).
execute_process(COMMAND gzip -9nc ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${IN}")
endif()
