/*
 * Win32 side of the platform layer: loading a DLL and resolving its entry points, finding the
 * system directory, reading the start of a file, and the UTC time as 14 digits; null inputs give
 * null or false without calling Windows.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace tessera::platform {

Module OpenLibrary(const char* dll_name) {
    if (dll_name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Module>(LoadLibraryA(dll_name));
}

Symbol LibrarySymbol(Module module, const char* name) {
    if (module == nullptr || name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Symbol>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name)));
}

void CloseLibrary(Module module) {
    if (module != nullptr) {
        FreeLibrary(static_cast<HMODULE>(module));
    }
}

bool SystemDirectory(char* out, std::size_t room) {
    // The upper bound keeps the cast of room to UINT exact.
    if (out == nullptr || room == 0 || room > 0x7FFFFFFF) {
        return false;
    }
    const UINT length = GetSystemDirectoryA(out, static_cast<UINT>(room));
    // GetSystemDirectoryA returns 0 on failure and the needed size when the buffer is too small,
    // so only a length below room means the whole path fit.
    return length != 0 && length < room;
}

bool ReadFilePrefix(const char* path, std::uint8_t* out, std::size_t room,
                    std::size_t* read_count) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    // A file shorter than room is not an error; read_count reports how many bytes came.
    const std::size_t count = std::fread(out, 1, room, file);
    (void)std::fclose(file);  // read-only: nothing to lose on close
    *read_count = count;
    return true;
}

bool UtcTimeDigits(char out[15]) {
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    const int written = std::snprintf(out, 15, "%04u%02u%02u%02u%02u%02u", utc.wYear, utc.wMonth,
                                      utc.wDay, utc.wHour, utc.wMinute, utc.wSecond);
    // Fourteen digits plus the terminator fill all 15 bytes; a year beyond four digits would be
    // truncated and give false.
    return written == 14;
}

char PathSeparator() {
    return '\\';
}

}  // namespace tessera::platform
