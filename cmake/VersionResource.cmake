# Version resources for every DLL and EXE of the Windows build: FILEVERSION and PRODUCTVERSION,
# ProductName, FileDescription and OriginalFilename, all from project(VERSION) in the top
# CMakeLists.txt (cmake/version.rc.in, compiled by windres as CMake's RC language).
#
# A target's FileDescription is its TESSERA_FILE_DESCRIPTION property; targets without one are
# the build's test programs and test doubles and say so.

# tessera_version_resource(<target>): the resource for one target.
function(tessera_version_resource target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(TESSERA_RC_FILE_TYPE VFT_APP)
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(TESSERA_RC_FILE_TYPE VFT_DLL)
  else()
    return()
  endif()
  get_target_property(TESSERA_RC_DESCRIPTION ${target} TESSERA_FILE_DESCRIPTION)
  if(NOT TESSERA_RC_DESCRIPTION)
    set(TESSERA_RC_DESCRIPTION "${PROJECT_NAME} test program ${target}")
  endif()
  set(TESSERA_RC_TARGET ${target})
  set(TESSERA_RC_TWEAK 0)
  if(PROJECT_VERSION_TWEAK)
    set(TESSERA_RC_TWEAK ${PROJECT_VERSION_TWEAK})
  endif()
  # configure_file fills in the version and the words; file(GENERATE) the file name the target
  # gets (OUTPUT_NAME, prefix and suffix as the generator settles them).
  set(base ${CMAKE_BINARY_DIR}/version-resources/${target})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${base}.rc.in @ONLY)
  file(GENERATE OUTPUT ${base}.rc INPUT ${base}.rc.in TARGET ${target})
  target_sources(${target} PRIVATE ${base}.rc)
endfunction()

# tessera_version_resources_below(<directory>): every DLL and EXE defined in the directory and
# its subdirectories.
function(tessera_version_resources_below directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    tessera_version_resource(${target})
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    tessera_version_resources_below(${subdirectory})
  endforeach()
endfunction()
