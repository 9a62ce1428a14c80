# cmake -DPROGRAM=... -DNAME=... -DOUTPUT=....1.gz -P make-man.cmake
# The manual page of a program, made by help2man from its --help and --version, with a
# COMMANDS section holding each subcommand's own --help; compressed as Debian installs
# manual pages.
string(REGEX REPLACE "\\.gz$" "" page ${OUTPUT})
set(include ${page}.h2m)

execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed")
endif()

# The subcommands: the names at the start of the lines of the "Subcommands:" list.
set(names "")
string(FIND "${help}" "Subcommands:\n" at)
if(at GREATER -1)
  string(SUBSTRING "${help}" ${at} -1 list)
  string(FIND "${list}" "\n\n" end)
  string(SUBSTRING "${list}" 0 ${end} list)
  string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*  " names "${list}")
  list(TRANSFORM names STRIP)
endif()

file(WRITE ${include} "[COMMANDS]\n")
foreach(name IN LISTS names)
  execute_process(COMMAND ${PROGRAM} ${name} --help OUTPUT_VARIABLE text RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${name} --help failed")
  endif()
  # The exit codes stand once, in the program's own help.
  string(FIND "${text}" "\nExit codes:" end)
  if(end GREATER -1)
    string(SUBSTRING "${text}" 0 ${end} text)
  endif()
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  file(APPEND ${include} ".SS ${name}\n.nf\n${text}\n.fi\n")
endforeach()

execute_process(
  COMMAND help2man --no-info --no-discard-stderr --section=1 --name=${NAME} --include=${include}
          --output=${page} ${PROGRAM}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM}")
endif()
execute_process(COMMAND gzip -9 -n -f ${page} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
