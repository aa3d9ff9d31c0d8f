#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace tessera::platform {

namespace {

// Room of every path built here, terminator included: what the ANSI file functions accept.
constexpr std::size_t kPathRoom = MAX_PATH;

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Only "X:\..." and "\\server\..." name the same folder whatever the current folder is; ".",
// "bin", "..\x", "\x" and "X:x" are all found from the current folder or the current drive's,
// where whoever can write a file can plant a library.
bool IsAbsoluteFolder(const char* folder, std::size_t length) {
    const char first = folder[0];
    const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    if (length >= 3 && letter && folder[1] == ':' && IsSeparator(folder[2])) {
        return true;
    }
    return length >= 2 && IsSeparator(folder[0]) && IsSeparator(folder[1]);
}

// Loads <folder>\<name> by its full path when that file exists.  A folder that is not absolute
// and a path that does not fit are passed over, never cut short.
[[nodiscard]] Module LoadFromFolder(const char* folder, std::size_t folder_length, const char* name,
                                    std::size_t name_length) {
    if (folder_length == 0 || !IsAbsoluteFolder(folder, folder_length)) {
        return nullptr;
    }
    const bool separated = IsSeparator(folder[folder_length - 1]);
    const std::size_t length = folder_length + (separated ? 0 : 1) + name_length;
    if (length >= kPathRoom) {
        return nullptr;
    }
    char path[kPathRoom];
    std::memcpy(path, folder, folder_length);
    std::size_t at = folder_length;
    if (!separated) {
        path[at++] = '\\';
    }
    std::memcpy(path + at, name, name_length + 1);
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return nullptr;
    }
    // The library's own imports are then looked for beside it, not beside the application.
    return reinterpret_cast<Module>(LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

// The folder of the running .exe.
[[nodiscard]] Module LoadFromApplicationFolder(const char* name, std::size_t name_length) {
    char program[kPathRoom];
    const DWORD length = GetModuleFileNameA(nullptr, program, kPathRoom);
    // A result that fills the buffer is a path cut short (and on older Windows unterminated).
    if (length == 0 || length >= kPathRoom) {
        return nullptr;
    }
    std::size_t folder_length = length;
    while (folder_length > 0 && !IsSeparator(program[folder_length - 1])) {
        --folder_length;
    }
    // The separator stays, so that a program in a drive's root gives "X:\", not "X:".
    return LoadFromFolder(program, folder_length, name, name_length);
}

[[nodiscard]] Module LoadFromSystemFolder(const char* name, std::size_t name_length) {
    char system[kPathRoom];
    if (!SystemDirectory(system, sizeof system)) {
        return nullptr;
    }
    return LoadFromFolder(system, std::strlen(system), name, name_length);
}

// The entries of PATH in their order; empty and relative entries are passed over.  PATH is read
// at every call, as the loader reads it, so that a program may add a folder while it runs.
[[nodiscard]] Module LoadFromPath(const char* name, std::size_t name_length) {
    // Another thread may change PATH between asking its length and reading it: a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD room = GetEnvironmentVariableA("PATH", nullptr, 0);
        if (room == 0) {
            return nullptr;
        }
        std::unique_ptr<char[]> value(new (std::nothrow) char[room]);
        if (value == nullptr) {
            return nullptr;
        }
        const DWORD length = GetEnvironmentVariableA("PATH", value.get(), room);
        if (length >= room) {
            continue;
        }
        const char* entry = value.get();
        const char* const end = entry + length;
        while (entry < end) {
            const auto left = static_cast<std::size_t>(end - entry);
            const char* stop = static_cast<const char*>(std::memchr(entry, ';', left));
            if (stop == nullptr) {
                stop = end;
            }
            const auto entry_length = static_cast<std::size_t>(stop - entry);
            if (Module module = LoadFromFolder(entry, entry_length, name, name_length)) {
                return module;
            }
            entry = stop + 1;
        }
        return nullptr;
    }
    return nullptr;
}

}  // namespace

// Never LoadLibraryA with the bare name: its search includes the current folder and PATH's
// relative entries.  A library that exists but will not load (another architecture, an import
// missing) leaves the next folder its turn.
Module OpenLibrary(const char* dll_name) {
    if (dll_name == nullptr) {
        return nullptr;
    }
    const std::size_t name_length = std::strlen(dll_name);
    // A name with a folder part would be found relative to the current folder.
    if (name_length == 0 || std::strpbrk(dll_name, "\\/:") != nullptr) {
        return nullptr;
    }
    if (Module module = LoadFromApplicationFolder(dll_name, name_length)) {
        return module;
    }
    if (Module module = LoadFromSystemFolder(dll_name, name_length)) {
        return module;
    }
    return LoadFromPath(dll_name, name_length);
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
    if (out == nullptr || room == 0 || room > 0x7FFFFFFF) {
        return false;
    }
    const UINT length = GetSystemDirectoryA(out, static_cast<UINT>(room));
    return length != 0 && length < room;
}

bool ReadFilePrefix(const char* path, std::uint8_t* out, std::size_t room,
                    std::size_t* read_count) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    const std::size_t count = std::fread(out, 1, room, file);
    const bool read_failed = std::ferror(file) != 0;
    // A failed read or close leaves nothing the caller can trust.
    if (std::fclose(file) != 0 || read_failed) {
        return false;
    }
    *read_count = count;
    return true;
}

bool UtcTimeDigits(char out[15]) {
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    const int written = std::snprintf(out, 15, "%04u%02u%02u%02u%02u%02u", utc.wYear, utc.wMonth,
                                      utc.wDay, utc.wHour, utc.wMinute, utc.wSecond);
    return written == 14;
}

char PathSeparator() {
    return '\\';
}

}  // namespace tessera::platform
