# Hardening and reproducibility for the Linux build, the way Debian builds its packages.
#
#   -D_FORTIFY_SOURCE=2          checked string and memory calls (needs optimisation, so not in
#                                Debug, where glibc would warn and -Werror fail the build)
#   -fstack-protector-strong     stack canaries in functions with arrays or address-taken locals
#   -Wl,-z,relro -Wl,-z,now      relocations resolved at load, then read-only
#   position-independent executables
#
# Reproducibility: the same sources give the same bytes wherever they are built.  Paths of the
# source and build folders are mapped to fixed names in debug information and __FILE__.
option(TESSERA_HARDENING "Build with the hardening flags Debian uses" ON)
# Off in day-to-day builds: debuggers then find the sources where they are.
option(TESSERA_REPRODUCIBLE "Map the source and build folders out of the binaries" OFF)

if(TESSERA_HARDENING AND NOT TESSERA_SANITIZE AND NOT TESSERA_TSAN)
  add_compile_options(
    "$<$<AND:$<NOT:$<CONFIG:Debug>>,$<COMPILE_LANGUAGE:C,CXX>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
    -fstack-protector-strong)
endif()
if(TESSERA_HARDENING)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

if(TESSERA_REPRODUCIBLE)
  # The build folder may lie inside the source folder (build/ of the presets): GCC takes the
  # last matching map, so the build folder's comes last.
  add_compile_options(
    "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=/usr/src/tessera"
    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=/usr/src/tessera/build")
endif()
