# cmake -P script, run after a DLL is linked (see tessera_stdcall_exports in Windows.cmake).
#
# Finds each name of NAMES (a .def file: "    Name" lines) as the __stdcall symbol _Name@bytes in
# the DLL's object files, writes DEF_OUT with "Name@bytes" lines, and makes IMPORT libraries
# from it with "kill at": a caller's Name@bytes resolves to the DLL's undecorated export Name.
#
# Inputs: NM DLLTOOL NAMES OBJECTS_FILE DLL DEF_OUT IMPLIB; optional LLVM_DLLTOOL with MSVC_LIB
# (an import library in Microsoft's short format), CDECL_PREFIX (names allowed to be plain C).

foreach(var NM DLLTOOL NAMES OBJECTS_FILE DLL DEF_OUT IMPLIB)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "StdcallImportLibrary: ${var} is not set")
  endif()
endforeach()

file(STRINGS ${NAMES} name_lines REGEX "^    [A-Za-z_0-9]+$")
set(names "")
foreach(line IN LISTS name_lines)
  string(STRIP "${line}" name)
  list(APPEND names ${name})
endforeach()
if(names STREQUAL "")
  message(FATAL_ERROR "${NAMES}: no export names")
endif()

file(STRINGS ${OBJECTS_FILE} objects)
execute_process(COMMAND ${NM} --defined-only --extern-only ${objects}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result ERROR_VARIABLE nm_error)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed: ${nm_error}")
endif()

set(def "; ${DLL} exports these names without decoration.  Name@n is a __stdcall function\n")
string(APPEND def "; whose arguments take n bytes; callers link Name@n and import Name.\n")
string(APPEND def "LIBRARY ${DLL}\nEXPORTS\n")
set(problems "")
foreach(name IN LISTS names)
  # Text-section symbols only: "<address> T _Name@12".
  string(REGEX MATCH "[0-9a-fA-F]+ T _${name}@([0-9]+)\n" decorated "${symbols}")
  if(decorated)
    string(APPEND def "    ${name}@${CMAKE_MATCH_1}\n")
  elseif(CDECL_PREFIX AND name MATCHES "^${CDECL_PREFIX}" AND symbols MATCHES " T _${name}\n")
    string(APPEND def "    ${name}\n")
  elseif(symbols MATCHES " T _${name}\n")
    string(APPEND problems "  ${name} is defined, but not as __stdcall\n")
  else()
    string(APPEND problems "  ${name} is not defined in the DLL's objects\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${DLL}: exports listed in ${NAMES}:\n${problems}")
endif()

file(WRITE ${DEF_OUT} "${def}")
execute_process(COMMAND ${DLLTOOL} -k -d ${DEF_OUT} -D ${DLL} -l ${IMPLIB}
  RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dlltool failed for ${DLL}: ${error}")
endif()
if(MSVC_LIB AND LLVM_DLLTOOL)
  execute_process(COMMAND ${LLVM_DLLTOOL} -m i386 -k -d ${DEF_OUT} -D ${DLL} -l ${MSVC_LIB}
    RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "llvm-dlltool failed for ${DLL}: ${error}")
  endif()
endif()
