# tessera_version_script(<target> <def file>): the shared library <target> exports exactly the
# names listed in the .def file (the list the Windows DLL exports), through a version script
# generated from it, and links with --no-undefined.  Everything else, the C++ runtime's
# templates and inline functions included, stays local.
function(tessera_version_script target def)
  file(STRINGS ${def} names REGEX "^    [A-Za-z_0-9]+$")
  set(map "{\n  global:\n")
  foreach(name IN LISTS names)
    string(STRIP ${name} name)
    string(APPEND map "    ${name};\n")
  endforeach()
  string(APPEND map "  local: *;\n};\n")
  set(map_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${map_file} CONTENT "${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map_file} ${def})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map_file})
  # clang's sanitizer runtimes come with the executable, not with each shared library: a fuzz
  # build's libraries leave those symbols to be resolved at load time.
  if(NOT TESSERA_BUILD_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
