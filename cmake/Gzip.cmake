# cmake -DIN=file -DOUT=file.gz -P Gzip.cmake: compressed as Debian wants it (best, without the name
# and time stamp, so that the package is reproducible).
execute_process(COMMAND gzip -9nc INPUT_FILE ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "gzip of ${IN} failed")
endif()
