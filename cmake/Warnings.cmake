# Warnings are errors everywhere in the tree (C and C++; the Windows build's resource compiler
# takes no such options).
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;-Wpedantic;-Werror;-Wshadow>")
endif()
