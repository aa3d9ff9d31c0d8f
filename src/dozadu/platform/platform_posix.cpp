/*
 * The POSIX side of the platform seam: it turns a Windows library name into a shared-object name
 * and loads it with dlopen, resolves symbols, finds the configuration folder from an environment
 * variable, reads the start of a file through stdio and formats the current UTC time. The
 * functions share no state and may be called in any order.
 */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace tessera::platform {

Module OpenLibrary(const char* dll_name) {
    if (dll_name == nullptr) {
        return nullptr;
    }
    // "X.dll" -> "libX.so"; a name without the suffix is taken as the stem.
    char so_name[256];
    std::size_t stem = std::strlen(dll_name);
    // The suffix test is case-sensitive, so "tessera.dll" (11 characters, stem 7) becomes
    // "libtessera.so", while "X.DLL" keeps its suffix and becomes "libX.DLL.so".
    if (stem >= 4 && std::strcmp(dll_name + stem - 4, ".dll") == 0) {
        stem -= 4;
    }
    const int written =
        std::snprintf(so_name, sizeof so_name, "lib%.*s.so", static_cast<int>(stem), dll_name);
    // snprintf returns the length it would have written, so 256 or more means the name was cut
    // short; the load is refused rather than trying a truncated name.
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof so_name) {
        return nullptr;
    }
    // RTLD_NOW resolves every undefined symbol now, so a library with a missing import fails here
    // instead of at its first call; RTLD_LOCAL keeps its symbols out of the resolution of
    // libraries loaded later.
    return dlopen(so_name, RTLD_NOW | RTLD_LOCAL);
}

Symbol LibrarySymbol(Module module, const char* name) {
    if (module == nullptr || name == nullptr) {
        return nullptr;
    }
    void* address = dlsym(module, name);
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    Symbol symbol = nullptr;
    static_assert(sizeof symbol == sizeof address);
    std::memcpy(&symbol, &address, sizeof symbol);
    return symbol;
}

void CloseLibrary(Module module) {
    if (module != nullptr) {
        dlclose(module);
    }
}

bool SystemDirectory(char* out, std::size_t room) {
    const char* dir = std::getenv("TESSERA_SYSTEM_DIR");
    // An empty variable counts as unset.
    if (dir == nullptr || *dir == '\0') {
        dir = "/etc/tessera";
    }
    const std::size_t length = std::strlen(dir);
    // The terminator is copied too, so "/etc/tessera" (12 characters) needs a room of at least 13.
    if (out == nullptr || length + 1 > room) {
        return false;
    }
    std::memcpy(out, dir, length + 1);
    return true;
}

bool ReadFilePrefix(const char* path, std::uint8_t* out, std::size_t room,
                    std::size_t* read_count) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    // A short count at end of file is no error: an empty file returns true with a count of 0.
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
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (now == static_cast<std::time_t>(-1) || gmtime_r(&now, &utc) == nullptr) {
        return false;
    }
    // strftime returns 0 when the text does not fit, so only a 14-digit result counts as success.
    return std::strftime(out, 15, "%Y%m%d%H%M%S", &utc) == 14;
}

char PathSeparator() {
    return '/';
}

}  // namespace tessera::platform
