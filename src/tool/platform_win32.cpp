#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "platform.h"

namespace tessera::tool::platform {
namespace {

std::string LastError() {
    char text[512] = {};
    const DWORD code = GetLastError();
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(code) : message;
}

std::optional<std::string> ReadConsoleLine(const std::string& prompt, bool echo) {
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
        if (in != INVALID_HANDLE_VALUE) {
            CloseHandle(in);
        }
        if (out != INVALID_HANDLE_VALUE) {
            CloseHandle(out);
        }
        return std::nullopt;
    }
    DWORD written = 0;
    WriteConsoleA(out, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
    DWORD mode = 0;
    const bool have_mode = GetConsoleMode(in, &mode) != 0;
    if (!echo && have_mode) {
        SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    std::string line;
    char buffer[256];
    DWORD read = 0;
    bool complete = false;
    while (ReadConsoleA(in, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        line.append(buffer, read);
        if (line.find('\n') != std::string::npos) {
            complete = true;
            break;
        }
    }
    SecureZeroMemory(buffer, sizeof buffer);
    if (!echo && have_mode) {
        SetConsoleMode(in, mode);
        WriteConsoleA(out, "\r\n", 2, &written, nullptr);
    }
    CloseHandle(in);
    CloseHandle(out);
    if (!complete && line.empty()) {
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// One argument of a command line as the C runtime splits it again.
std::string Quote(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        return arg;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

}  // namespace

void SetCommandLine(int, char**) {}

std::string ExecutablePath() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return n == 0 || n == sizeof path ? std::string() : std::string(path, n);
}

std::string LibraryFileName(const std::string& stem) {
    return stem + ".dll";
}

void* OpenLibrary(const std::string& path_or_name, std::string& error) {
    HMODULE module = LoadLibraryA(path_or_name.c_str());
    if (module == nullptr) {
        error = LastError();
        return nullptr;
    }
    return reinterpret_cast<void*>(module);
}

void* LibrarySymbol(void* library, const char* name) {
    FARPROC address = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
    void* pointer = nullptr;
    static_assert(sizeof pointer == sizeof address);
    std::memcpy(&pointer, &address, sizeof pointer);
    return pointer;
}

void* LoadedLibrary(const std::string& file_name) {
    return reinterpret_cast<void*>(GetModuleHandleA(file_name.c_str()));
}

std::string LibraryFilePath(void* library, const char* /*symbol*/) {
    if (library == nullptr) {
        return {};
    }
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(reinterpret_cast<HMODULE>(library), path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    return std::string(path, length);
}

// LoadLibrary reads PATH at every call, so the folders can be added in place.
void EnsureLibrarySearchPath(const std::vector<std::string>& folders) {
    std::string path = GetEnv("PATH").value_or("");
    for (const std::string& folder : folders) {
        path += (path.empty() ? "" : ";") + folder;
    }
    SetEnvironmentVariableA("PATH", path.c_str());
}

std::optional<std::string> GetEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void SetEnv(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}

bool StdinIsTerminal() {
    return _isatty(_fileno(stdin)) != 0;
}

bool StdoutIsTerminal() {
    return _isatty(_fileno(stdout)) != 0;
}

void UseBinaryStdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

std::optional<std::string> ReadSecretLine(const std::string& prompt) {
    return ReadConsoleLine(prompt, false);
}

std::optional<std::string> ReadTerminalLine(const std::string& prompt) {
    return ReadConsoleLine(prompt, true);
}

std::string MakeTempDir(const std::string& prefix) {
    char base[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH) {
        throw std::runtime_error("cannot find the temporary folder: " + LastError());
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "-%08X", static_cast<unsigned>(random()));
        const std::string path = std::string(base) + prefix + name;
        if (CreateDirectoryA(path.c_str(), nullptr)) {
            return path;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    throw std::runtime_error(std::string("cannot create a temporary folder in ") + base + ": " +
                             LastError());
}

bool SystemDirectoryIsSettable() {
    return false;
}

std::string SystemDirectory() {
    char path[MAX_PATH];
    const UINT n = GetSystemDirectoryA(path, sizeof path);
    return n == 0 || n >= sizeof path ? std::string() : std::string(path, n);
}

int RunProgram(const std::vector<std::string>& argv, std::string& output) {
    output.clear();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        output = "cannot create a pipe: " + LastError();
        return -1;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    std::string command_line;
    for (const std::string& arg : argv) {
        command_line += (command_line.empty() ? "" : " ") + Quote(arg);
    }
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    CloseHandle(write_end);
    if (null_input != INVALID_HANDLE_VALUE) {
        CloseHandle(null_input);
    }
    if (!started) {
        CloseHandle(read_end);
        output = "cannot start " + argv[0] + ": " + LastError();
        return -1;
    }
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        output.append(buffer, read);
    }
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return static_cast<int>(status);
}

}  // namespace tessera::tool::platform
