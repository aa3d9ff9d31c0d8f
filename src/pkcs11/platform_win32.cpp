// Windows side of the module's platform layer: LoadLibraryExA by full path and the module's
// own file name.
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "debug.h"
#include "platform.h"

namespace tessera::pkcs11::platform {

namespace {

// True for drive-absolute paths such as "C:\dir" or "C:/dir" and for paths starting with two
// separators such as "\\server\share"; "bin", "." and "C:bin" give false.
bool IsAbsolute(const std::string& path) {
    return (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
           (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
            (path[1] == '\\' || path[1] == '/'));
}

// Everything before the last slash or backslash: "C:\a\b.dll" gives "C:\a", and a path without
// either gives an empty string.
std::string FolderOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool FileExists(const std::string& path) {
    // Existing directories are rejected, so a folder named like the DLL never becomes a candidate.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The folders a bare DLL name is looked for in, in order: the application's folder, the system
// folder, then the absolute entries of PATH.  The current folder is never one of them.
std::vector<std::string> SearchFolders() {
    std::vector<std::string> folders;
    char buffer[MAX_PATH];
    // A null module gives the running executable's path. A length of MAX_PATH means the path was
    // cut short, so that folder is skipped; the same check applies to the system folder below.
    DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        folders.push_back(FolderOf(std::string(buffer, length)));
    }
    length = GetSystemDirectoryA(buffer, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        folders.emplace_back(buffer, length);
    }
    const std::optional<std::string> path = GetEnv("PATH");
    if (path) {
        std::string::size_type start = 0;
        // Splitting on ';' and keeping only absolute entries drops empty and relative ones; for
        // example, "C:\bin;;.;\\srv\dll" yields "C:\bin" and "\\srv\dll".
        while (start <= path->size()) {
            const std::string::size_type end = path->find(';', start);
            const std::string entry =
                path->substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (IsAbsolute(entry)) {
                folders.push_back(entry);
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    return folders;
}

// Must run right after the failing call, before any other API call can change the thread's last
// error.
std::string LastErrorText() {
    return "Windows error " + std::to_string(GetLastError());
}

}  // namespace

void* OpenLibrary(const std::string& path_or_name, std::string& error) {
    std::vector<std::string> candidates;
    // Any separator, even in a relative path, means the name is used as given and not searched.
    if (path_or_name.find_first_of("\\/") != std::string::npos) {
        candidates.push_back(path_or_name);
    } else {
        // Every folder holding a file of that name becomes a candidate in search order, so a later
        // copy is tried if an earlier one fails to load.
        for (const std::string& folder : SearchFolders()) {
            const std::string candidate = folder + "\\" + path_or_name;
            if (FileExists(candidate)) {
                candidates.push_back(candidate);
            }
        }
    }
    if (candidates.empty()) {
        error = path_or_name +
                " was not found in the application's folder, the system folder "
                "or an absolute PATH folder";
        return nullptr;
    }
    for (const std::string& candidate : candidates) {
        // The DLL's own folder is searched for what it imports (Tessera_Client.dll, tessera.dll).
        HMODULE module = LoadLibraryExA(candidate.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module != nullptr) {
            return reinterpret_cast<void*>(module);
        }
        // Only the last candidate's failure is kept in error.
        error = candidate + ": " + LastErrorText();
    }
    return nullptr;
}

void* LibrarySymbol(void* library, const char* name) {
    if (library == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) {
    // A failed unload leaves the DLL mapped; nothing of the module depends on it.
    if (library != nullptr && FreeLibrary(static_cast<HMODULE>(library)) == 0) {
        Debug("unloading the product failed: " + LastErrorText());
    }
}

std::string ModuleFolder() {
    // The address of this static lies inside this module, so the lookup finds the DLL holding this
    // code rather than the executable. UNCHANGED_REFCOUNT means no FreeLibrary is owed for the
    // handle.
    static const int anchor = 0;
    HMODULE self = nullptr;
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&anchor), &self) == 0) {
        return {};
    }
    char buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameA(self, buffer, MAX_PATH);
    // Zero means failure and MAX_PATH means a path cut short; both give the empty result.
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    return FolderOf(std::string(buffer, length));
}

std::string LibraryFileName(const std::string& stem) {
    return stem + ".dll";
}

char PathSeparator() {
    return '\\';
}

std::optional<std::string> GetEnv(const char* name) {
    // With no buffer, the call returns the size needed, counting the terminating null.
    const DWORD needed = GetEnvironmentVariableA(name, nullptr, 0);
    if (needed == 0) {
        return std::nullopt;
    }
    std::string value(needed, '\0');
    const DWORD length = GetEnvironmentVariableA(name, value.data(), needed);
    // Success returns the length without the null; a length of needed or more means the variable
    // grew between the two calls.
    if (length == 0 || length >= needed) {
        return std::nullopt;
    }
    value.resize(length);
    return value;
}

}  // namespace tessera::pkcs11::platform
