# Checks what a program linked against nvrscio's import library asks of nvrscio.dll: each
# name undecorated and one of the .def file's, as the DLL exports them, so that the loader
# binds it. On 32-bit Windows the caller's compiler decorates __stdcall names (_Name@N);
# the import library must undo that.
#   cmake -DPROGRAM=program.exe -DOBJDUMP=...-objdump -DEXPECTED=nvrscio.def -P check_pe_imports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${PROGRAM}")
endif()

file(READ ${EXPECTED} def)
string(REGEX REPLACE ".*EXPORTS" "" def "${def}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" exported "${def}")

# The import table of nvrscio.dll: "vma hint name" lines up to the next blank line.
string(REGEX MATCH "DLL Name: nvrscio\\.dll\n[^\n]*\n(([ \t]+[0-9a-f]+[ \t]+[0-9]+[ \t]+[^\n]+\n)*)"
       table "${dump}")
string(REGEX MATCHALL "[^\n]+" lines "${CMAKE_MATCH_1}")
set(imported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[ \t]+[0-9a-f]+[ \t]+[0-9]+[ \t]+" "" name "${line}")
  list(FIND exported "${name}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} imports '${name}' from nvrscio.dll, which exports no such name")
  endif()
  list(APPEND imported ${name})
endforeach()
if(NOT imported)
  message(FATAL_ERROR "${PROGRAM} imports nothing from nvrscio.dll")
endif()
message(STATUS "${PROGRAM} imports from nvrscio.dll by their exported names: ${imported}")
