# cmake -DINPUT=page.1.in -DOUTPUT=page.1.gz -DVERSION=... -DDATE=... [-DPROGRAM=romtool-cli]
#       -P make-man.cmake
# A manual page from its source: the version and date filled in and, with PROGRAM, the
# EXIT STATUS list made from the program's own table of exit codes (its --help), so that
# the page can never tell other codes than the program. Writes the page beside OUTPUT
# (for man -l and the checks) and OUTPUT itself compressed as Debian installs pages.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/exit-codes.cmake)

string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
set(ROMTOOL_MAN_DATE "${DATE}")
set(PROJECT_VERSION "${VERSION}")
set(ROMTOOL_EXIT_STATUS "")
if(PROGRAM)
  execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed")
  endif()
  romtool_exit_codes("${help}" codes texts)
  foreach(code text IN ZIP_LISTS codes texts)
    string(REPLACE "<semicolon>" ";" text "${text}")
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "--" "\\-\\-" text "${text}")
    string(APPEND ROMTOOL_EXIT_STATUS ".TP\n.B ${code}\n\\&${text}\n")
  endforeach()
  string(STRIP "${ROMTOOL_EXIT_STATUS}" ROMTOOL_EXIT_STATUS)
endif()

configure_file(${INPUT} ${page} @ONLY)
execute_process(COMMAND gzip -9 -n -k -f ${page} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
