/*
 * Gives the tests one way to load libraries and look up exports on Linux (dlopen, dlsym) and on
 * Windows (LoadLibraryA, GetProcAddress). On Windows it also supplies setenv, unsetenv and mkdtemp
 * over the C runtime. Failures come back as null pointers, or as -1 with errno, as the POSIX calls
 * do.
 */
#include "portable.h"

#if defined(_WIN32)
#include <direct.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#else
#include <dlfcn.h>
#endif

namespace tessera::test {

#if defined(_WIN32)

void* OpenLibrary(const std::string& path_or_name, std::string* error) {
    HMODULE module = LoadLibraryA(path_or_name.c_str());
    if (module == nullptr && error != nullptr) {
        *error =
            path_or_name + ": LoadLibraryA failed, Windows error " + std::to_string(GetLastError());
    }
    return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* library, const char* name) {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(library), name);
    void* pointer = nullptr;
    static_assert(sizeof pointer == sizeof address);
    // A function pointer cannot be cast to void* directly, so its bits are copied; the
    // static_assert guards the equal sizes this relies on.
    std::memcpy(&pointer, &address, sizeof pointer);
    return pointer;
}

std::string LibraryFileName(const std::string& stem) {
    return stem + ".dll";
}

#else

void* OpenLibrary(const std::string& path_or_name, std::string* error) {
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at
    // first call.
    void* handle = dlopen(path_or_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && error != nullptr) {
        *error = dlerror();
    }
    return handle;
}

void* FindSymbol(void* library, const char* name) {
    return dlsym(library, name);
}

std::string LibraryFileName(const std::string& stem) {
    return "lib" + stem + ".so";
}

#endif

}  // namespace tessera::test

#if defined(_WIN32)

int setenv(const char* name, const char* value, int overwrite) {
    if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr || value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // With overwrite 0, an existing variable is left unchanged and the call counts as success.
    if (!overwrite && std::getenv(name) != nullptr) {
        return 0;
    }
    // An empty value would remove the variable: the C runtime cannot hold "NAME=".
    return _putenv_s(name, value);
}

int unsetenv(const char* name) {
    if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    // An empty value removes the variable, as setenv notes.
    return _putenv_s(name, "");
}

char* mkdtemp(char* pattern) {
    const size_t length = pattern != nullptr ? std::strlen(pattern) : 0;
    if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    // Up to 100 random names are tried, and only a clash (EEXIST) leads to another try. After the
    // last clash the result is nullptr with errno still EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = length - 6; i < length; ++i) {
            pattern[i] = kLetters[random() % (sizeof kLetters - 1)];
        }
        if (_mkdir(pattern) == 0) {
            return pattern;
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
}

#endif
