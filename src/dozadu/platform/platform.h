// The only seam between the library and the operating system.  Everything here is a thin
// wrapper; the rest of the library never includes an OS header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wipe.h"

namespace tessera::platform {

// Opaque handle of a loaded library; nullptr means none.
using Module = void*;
using Symbol = void (*)();

// Loads a library by its Windows file name ("tessera.dll"; a name with a folder part is
// refused).  Windows: from the application's folder, the system folder, then the absolute
// entries of PATH, by full path, never from the current folder or a relative entry of PATH,
// where a planted DLL could wait.  POSIX: the name "X.dll" maps to "libX.so", found through
// dlopen's search (LD_LIBRARY_PATH, RUNPATH, the system's folders), which for a name without a
// slash reaches the current folder only through an empty or relative entry of those paths.
[[nodiscard]] Module OpenLibrary(const char* dll_name);
Symbol LibrarySymbol(Module module, const char* name);
void CloseLibrary(Module module);

// The system directory without a trailing separator (Windows: GetSystemDirectoryA; POSIX:
// $TESSERA_SYSTEM_DIR, else /etc/tessera).  Returns false when it does not fit `room`.
[[nodiscard]] bool SystemDirectory(char* out, std::size_t room);

// Reads at most `room` bytes from the start of a file opened in binary mode.  Returns false
// when the file cannot be opened; *read_count is the number of bytes actually read.
[[nodiscard]] bool ReadFilePrefix(const char* path, std::uint8_t* out, std::size_t room,
                                  std::size_t* read_count);

// The current time in UTC, the time scale of certificate validity times, as 14 digits
// "YYYYMMDDhhmmss" plus a terminator (15 bytes).
[[nodiscard]] bool UtcTimeDigits(char out[15]);

// The path separator that joins the system directory and a file name.
char PathSeparator();

}  // namespace tessera::platform
