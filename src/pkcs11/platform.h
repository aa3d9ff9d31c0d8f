// The module's only contact with the operating system: loading the product, the module's own
// folder and the environment.  platform_posix.cpp and platform_win32.cpp implement it.
#pragma once

#include <optional>
#include <string>

namespace tessera::pkcs11::platform {

// Loads a library by path or, for a bare file name, through the system's library search
// (Windows: by full path from the application's folder, the system folder or an absolute PATH
// entry, never the current folder).  nullptr when it cannot be loaded; `error` says why.
void* OpenLibrary(const std::string& path_or_name, std::string& error);
void* LibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);

// The folder this module was loaded from, without a trailing separator; empty when the
// system cannot tell.
std::string ModuleFolder();

// The file name of a library by its stem: "libX.so" on Linux, "X.dll" on Windows.
std::string LibraryFileName(const std::string& stem);

char PathSeparator();

std::optional<std::string> GetEnv(const char* name);

}  // namespace tessera::pkcs11::platform
