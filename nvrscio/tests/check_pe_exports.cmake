# Compares the exports of a Windows DLL with the names of its .def file (exactly those,
# undecorated) and checks that it imports from no DLL but the system's.
#   cmake -DLIBRARY=nvrscio.dll -DOBJDUMP=...-objdump -DEXPECTED=nvrscio.def -P check_pe_exports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()

file(READ ${EXPECTED} def)
string(REGEX REPLACE ".*EXPORTS" "" def "${def}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_@]*" expected "${def}")
list(SORT expected)

# The name pointer table lists every exported name, one "[ordinal] name" line each.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\] [^\n]*\n)*)"
       table "${dump}")
# Brackets would group list elements: they go before the names are listed.
string(REGEX REPLACE "[ \t]+\\[[ 0-9]+\\] " "" names "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "[^\n]+" exported "${names}")
list(SORT exported)

list(LENGTH expected expectedCount)
if(NOT exported STREQUAL expected OR NOT expectedCount EQUAL 22)
  message(FATAL_ERROR "exports differ\n expected (${expectedCount}): ${expected}\n exported: ${exported}")
endif()

# Windows Vista (6.0) is the oldest system the DLL says it runs on.
if(NOT dump MATCHES "MajorSubsystemVersion[ \t]+6\n" OR NOT dump MATCHES "MinorSubsystemVersion[ \t]+0\n")
  message(FATAL_ERROR "${LIBRARY} is not marked for Windows 6.0 (Vista) and later")
endif()

# The compiler's run times are linked in: only the system's DLLs may be imported (advapi32
# for the token's elevation, which names the mutexes' namespace).
string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
set(imports "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|advapi32|msvcrt)\\.dll$")
    message(FATAL_ERROR "${LIBRARY} imports ${dll}")
  endif()
  list(APPEND imports ${dll})
endforeach()
message(STATUS "${LIBRARY}: exactly the ${expectedCount} exports, undecorated; imports ${imports}")
