// What the tests need from the operating system beyond standard C++, on Linux and on Windows:
// loading a library the way an application does, the environment, temporary folders, programs.
#pragma once

#include <string>

namespace tessera::test {

// Loads a library by path or by file name (dlopen / LoadLibraryA, searched as the system
// searches for an application); nullptr with the system's reason in *error.
void* OpenLibrary(const std::string& path_or_name, std::string* error = nullptr);
// An entry point by its exported name (dlsym / GetProcAddress); nullptr when there is none.
void* FindSymbol(void* library, const char* name);
// The file of a library named `stem` on this system: libstem.so, stem.dll.
std::string LibraryFileName(const std::string& stem);

}  // namespace tessera::test

#if defined(_WIN32)
// The POSIX calls the tests use, on the C runtime's equivalents.  Every module of the process
// shares the C runtime's environment (msvcrt.dll), the libraries under test included.
int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
char* mkdtemp(char* pattern);
#endif
