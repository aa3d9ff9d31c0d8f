# The 32-bit Windows build (MinGW-w64 cross build): the outside libraries it links and the
# import libraries it makes.
#
# The targets carry the names the Linux build gets from pkg-config and find_package, so the
# subdirectories link the same names on both systems.

set(TESSERA_MINGW_ROOT /usr/i686-w64-mingw32 CACHE PATH
  "Root of the MinGW-w64 builds of libgcrypt, libgpg-error and libksba (Debian: *-mingw-w64-dev)")

# A MinGW DLL linked through its import library; its DLL is recorded for the package and tests.
function(tessera_mingw_library target implib dll)
  set(implib_path ${TESSERA_MINGW_ROOT}/lib/${implib})
  set(dll_path ${TESSERA_MINGW_ROOT}/bin/${dll})
  foreach(file ${implib_path} ${dll_path})
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${file} is missing: install the Debian packages libgcrypt-mingw-w64-dev, "
        "libksba-mingw-w64-dev and libgpg-error-mingw-w64-dev (scripts/install-deps.sh)")
    endif()
  endforeach()
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_IMPLIB ${implib_path}
    IMPORTED_LOCATION ${dll_path}
    INTERFACE_LINK_LIBRARIES "${ARGN}")
  set_property(GLOBAL APPEND PROPERTY TESSERA_OUTSIDE_DLLS ${dll_path})
endfunction()

tessera_mingw_library(tessera_gpg_error libgpg-error.dll.a libgpg-error-0.dll)
tessera_mingw_library(PkgConfig::GCRYPT libgcrypt.dll.a libgcrypt-20.dll tessera_gpg_error)
tessera_mingw_library(PkgConfig::KSBA libksba.dll.a libksba-8.dll tessera_gpg_error)

# Version resources (windres, CMake's RC language) for every DLL and EXE.
enable_language(RC)
include(${CMAKE_CURRENT_LIST_DIR}/VersionResource.cmake)

# PC/SC is winscard.dll, part of Windows.
add_library(PkgConfig::PCSCLITE INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::PCSCLITE PROPERTIES INTERFACE_LINK_LIBRARIES winscard)

# Header-only libraries from the host's /usr/include, seen through a folder of their own: the
# host's include folder itself must never reach the cross compiler.
set(header_only ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${header_only})
foreach(dir nlohmann CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: install nlohmann-json3-dev and libcli11-dev")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${header_only}/${dir} SYMBOLIC)
endforeach()
foreach(target nlohmann_json::nlohmann_json CLI11::CLI11)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${header_only})
endforeach()
# The host's package files find these targets already defined and leave them as they are.
set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "")
set(CLI11_DIR /usr/share/cmake/CLI11 CACHE PATH "")

# Import libraries in Microsoft's format (for MSVC's linker) come from llvm-dlltool.
find_program(TESSERA_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
  REQUIRED)

# Every DLL of the build exports undecorated names (the .def file `names_def` lists them; ld maps
# them onto the __stdcall symbols).  An import library written by ld for such a DLL holds the
# undecorated symbols too, which a __stdcall caller (who asks for Name@bytes) cannot link
# against.  So after each link the import library is made again, by dlltool -k from the
# decorated names found in the DLL's own object files: callers link Name@bytes and import
# Name.  An export that is not __stdcall stops the build, unless its name starts with
# `cdecl_prefix` (the scripted reader's test controls).
#
#   tessera_stdcall_exports(<target> <names.def> [OBJECTS_OF <object library>]
#                           [CDECL_PREFIX <prefix>] [MSVC_IMPORT_LIBRARY <file.lib>])
#
# Outputs beside the import library: <name>.def with the decorated names (the .def file that
# ships), and, when asked, an import library in Microsoft's format.
function(tessera_stdcall_exports target names_def)
  cmake_parse_arguments(arg "" "OBJECTS_OF;CDECL_PREFIX;MSVC_IMPORT_LIBRARY" "" ${ARGN})
  set(objects_of ${target})
  if(arg_OBJECTS_OF)
    set(objects_of ${arg_OBJECTS_OF})
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "")
  target_sources(${target} PRIVATE ${names_def})
  target_link_options(${target} PRIVATE -Wl,--enable-stdcall-fixup)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${names_def})

  set(objects_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.objects)
  file(GENERATE OUTPUT ${objects_file} CONTENT "$<JOIN:$<TARGET_OBJECTS:${objects_of}>,\n>\n")
  set(msvc "")
  if(arg_MSVC_IMPORT_LIBRARY)
    set(msvc ${arg_MSVC_IMPORT_LIBRARY})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL} -DLLVM_DLLTOOL=${TESSERA_LLVM_DLLTOOL}
      -DNAMES=${names_def} -DOBJECTS_FILE=${objects_file}
      -DDLL=$<TARGET_FILE_NAME:${target}>
      -DDEF_OUT=$<TARGET_LINKER_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.def
      -DIMPLIB=$<TARGET_LINKER_FILE:${target}>
      -DMSVC_LIB=${msvc} -DCDECL_PREFIX=${arg_CDECL_PREFIX}
      -P ${PROJECT_SOURCE_DIR}/cmake/StdcallImportLibrary.cmake
    BYPRODUCTS ${msvc}
    VERBATIM)
endfunction()
