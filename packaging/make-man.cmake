# cmake -DPROGRAM=... -DNAME=... -DOUTPUT=....1.gz -P make-man.cmake
# The manual page of a program, made by help2man from its --help and --version, compressed
# as Debian installs manual pages.
get_filename_component(dir ${OUTPUT} DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" page ${OUTPUT})
execute_process(
  COMMAND help2man --no-info --no-discard-stderr --section=1 --name=${NAME} --output=${page}
          ${PROGRAM}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM}")
endif()
execute_process(COMMAND gzip -9 -n -f ${page} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
