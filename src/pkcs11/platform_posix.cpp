// POSIX side of the module's platform layer: dlopen and dladdr.
#include <dlfcn.h>

#include <cstdlib>

#include "debug.h"
#include "platform.h"

namespace tessera::pkcs11::platform {

void* OpenLibrary(const std::string& path_or_name, std::string& error) {
    // RTLD_LOCAL keeps the product's symbols out of the process's global scope, so that two
    // modules of the same process never resolve each other's names.
    void* library = dlopen(path_or_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* message = dlerror();
        error = message != nullptr ? message : "dlopen failed";
    }
    return library;
}

void* LibrarySymbol(void* library, const char* name) {
    return library == nullptr ? nullptr : dlsym(library, name);
}

void CloseLibrary(void* library) {
    // A failed unload leaves the library mapped; nothing of the module depends on it.
    if (library != nullptr && dlclose(library) != 0) {
        const char* why = dlerror();
        Debug(std::string("unloading the product failed: ") + (why != nullptr ? why : "?"));
    }
}

std::string ModuleFolder() {
    Dl_info info{};
    static const int anchor = 0;
    if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::string path = info.dli_fname;
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    return path.substr(0, slash);
}

std::string LibraryFileName(const std::string& stem) {
    return "lib" + stem + ".so";
}

char PathSeparator() {
    return '/';
}

std::optional<std::string> GetEnv(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace tessera::pkcs11::platform
