/*
 * Implements the platform layer on Windows: console prompts, inputs held in memory, library
 * loading, environment and standard-stream settings, temporary folders, and running a child
 * program to collect its output. OpenInput maps a disk file, or standard input redirected from
 * one, with MapFileHandle. Any other stream is read whole with ReadHandle. Either way the caller
 * gets a MappedView that holds a mapped view or an owned byte vector. RemoveFolderOnInterrupt and
 * the console control handler share one folder name under one critical section, because the
 * handler runs on another thread. Errors are reported as text built from the system message for
 * the last error code.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "platform.h"

namespace tessera::tool::platform {
namespace {

// Turns the calling thread's last error code into the system's message, minus the trailing line
// break. If the system has no text for the code, it falls back to "error N", e.g. "error 87". It
// must run before any other API call can overwrite the code.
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

// Prompts on and reads from the console itself rather than standard input and output, so it still
// works when those are redirected. It returns nullopt when there is no console. With echo off, the
// input mode is changed only if it could be read. The mode is restored afterwards, then a line
// break is written because the typed Enter was not shown.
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
    // Each console read may return only part of the line, so chunks are appended until one brings
    // a line feed, or a read fails or returns nothing.
    while (ReadConsoleA(in, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        line.append(buffer, read);
        if (line.find('\n') != std::string::npos) {
            complete = true;
            break;
        }
    }
    // Wipes the stack buffer that held the typed text, so a secret does not linger there after
    // return.
    SecureZeroMemory(buffer, sizeof buffer);
    if (!echo && have_mode) {
        SetConsoleMode(in, mode);
        WriteConsoleA(out, "\r\n", 2, &written, nullptr);
    }
    CloseHandle(in);
    CloseHandle(out);
    // Input that ended with no text at all reports nullopt. A partial line without a line feed is
    // still returned.
    if (!complete && line.empty()) {
        return std::nullopt;
    }
    // Drops the carriage return and line feed that Enter leaves at the end.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// One argument of a command line as the C runtime splits it again.
std::string Quote(const std::string& arg) {
    // An argument without space, tab or quote passes unchanged. An empty one must still be written
    // as "" so that it counts as an argument.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        return arg;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    // Backslashes are counted and written only once the next character is known. Before a quote
    // they are doubled, plus one to escape the quote, so a\"b becomes "a\\\"b". Before any other
    // character they stay literal.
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

// A view of a mapped file, or of standard input read into memory.
class MappedView : public InputView {
  public:
    // Borrows a view returned by MapViewOfFile and unmaps it in the destructor.
    MappedView(const void* view, uint64_t size) : view_(view), size_(size) {}
    // Owns the bytes; view_ stays null, so data() points into the vector.
    explicit MappedView(std::vector<uint8_t> bytes)
        : bytes_(std::move(bytes)), size_(bytes_.size()) {}
    ~MappedView() override {
        if (view_ != nullptr) {
            UnmapViewOfFile(view_);
        }
    }
    // Copying is deleted so a view is unmapped only once.
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    const uint8_t* data() const override {
        return view_ != nullptr ? static_cast<const uint8_t*>(view_) : bytes_.data();
    }
    uint64_t size() const override { return size_; }

  private:
    const void* view_ = nullptr;
    std::vector<uint8_t> bytes_;
    uint64_t size_ = 0;
};

// Maps a whole file handle read-only after checking its size against limit. A file over the limit
// returns kTooLarge with its size and no view. An empty file gets an empty owned vector, since a
// zero-length file cannot be mapped. The caller keeps ownership of the handle.
OpenedInput MapFileHandle(HANDLE file, uint64_t limit) {
    OpenedInput opened;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        opened.error = "cannot examine it: " + LastError();
        return opened;
    }
    const uint64_t bytes = static_cast<uint64_t>(size.QuadPart);
    if (bytes > limit) {
        opened.status = OpenedInput::Status::kTooLarge;
        opened.size = bytes;
        return opened;
    }
    if (bytes == 0) {
        opened.status = OpenedInput::Status::kOk;
        opened.view = std::make_unique<MappedView>(std::vector<uint8_t>());
        return opened;
    }
    // A 32-bit process cannot address more than SIZE_MAX bytes, so such a file is refused before
    // trying.
    if (bytes > SIZE_MAX) {
        opened.error = "too large to map into this process";
        return opened;
    }
    // Sizes of 0 map the file's full current length.
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        opened.error = "cannot map it into memory: " + LastError();
        return opened;
    }
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(bytes));
    const std::string why = view == nullptr ? LastError() : std::string();
    CloseHandle(mapping);  // the view keeps the mapping alive
    if (view == nullptr) {
        opened.error = "cannot map it into memory (" + why + "); a 32-bit process has room " +
                       "for about 1.5 GiB";
        return opened;
    }
    opened.status = OpenedInput::Status::kOk;
    opened.view = std::make_unique<MappedView>(view, bytes);
    return opened;
}

// Reads a non-disk handle, such as a pipe or console, to its end in 1 MiB chunks, all in one
// vector. The limit is checked before each append: with a 1 MiB limit, a second full chunk returns
// kTooLarge without reading further. In that case no size is filled in.
OpenedInput ReadHandle(HANDLE in, uint64_t limit) {
    OpenedInput opened;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> chunk(1 << 20);
    DWORD read = 0;
    while (ReadFile(in, chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr) &&
           read > 0) {
        if (bytes.size() + read > limit) {
            opened.status = OpenedInput::Status::kTooLarge;
            return opened;
        }
        try {
            bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + read);
        } catch (const std::bad_alloc&) {
            opened.error =
                "it is larger than the memory this process can set aside; give it "
                "as a file";
            return opened;
        }
    }
    // The loop ends on a failed read or a 0-byte read. A broken pipe or end-of-file code means the
    // writer finished. ERROR_SUCCESS, which OpenInput sets beforehand, covers a clean 0-byte read.
    const DWORD why = GetLastError();
    if (why != ERROR_SUCCESS && why != ERROR_BROKEN_PIPE && why != ERROR_HANDLE_EOF) {
        opened.error = "cannot read it: " + LastError();
        return opened;
    }
    opened.status = OpenedInput::Status::kOk;
    opened.view = std::make_unique<MappedView>(std::move(bytes));
    return opened;
}

// The folder to remove when Ctrl-C, Ctrl-Break or closing the console ends the process.
CRITICAL_SECTION* InterruptLock() {
    // A function-local static is initialized once, even under concurrent first calls, so the
    // handler thread and the main thread share one initialized critical section.
    static CRITICAL_SECTION lock;
    static const bool ready = [] {
        InitializeCriticalSection(&lock);
        return true;
    }();
    return ready ? &lock : nullptr;
}
// The folder the handler removes; it is read and written only while holding InterruptLock.
std::string& InterruptFolder() {
    static std::string folder;
    return folder;
}

// Runs on a thread of its own, while the program goes on: remove the folder, then let the
// default handling end the process.
BOOL WINAPI RemoveFolderOnControl(DWORD) {
    // Holding the lock keeps RemoveFolderOnInterrupt from changing the name mid-removal. Errors
    // from remove_all are ignored because the process is ending.
    EnterCriticalSection(InterruptLock());
    if (!InterruptFolder().empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(InterruptFolder(), ignored);
        InterruptFolder().clear();
    }
    LeaveCriticalSection(InterruptLock());
    // FALSE passes the event on to the next handler, down to the default one that ends the
    // process.
    return FALSE;
}

}  // namespace

// Records folder for removal on a console interrupt; an empty string clears the record so the
// handler leaves everything alone. The handler is installed on the first call only. If that
// failed, a non-empty folder is not recorded.
void RemoveFolderOnInterrupt(const std::string& folder) {
    static const bool installed = SetConsoleCtrlHandler(RemoveFolderOnControl, TRUE) != 0;
    if (!installed && !folder.empty()) {
        return;  // no console to interrupt the process
    }
    EnterCriticalSection(InterruptLock());
    InterruptFolder() = folder;
    LeaveCriticalSection(InterruptLock());
}

// "-" stands for standard input: redirected from a disk file it is mapped like any file, otherwise
// it is read whole. A named file is opened for shared reading, and its handle is closed right
// after mapping.
OpenedInput OpenInput(const std::string& path, uint64_t limit) {
    if (path == "-") {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        if (GetFileType(in) == FILE_TYPE_DISK) {
            return MapFileHandle(in, limit);
        }
        // Clears the last error so ReadHandle can tell a clean end of input from a leftover error
        // code.
        SetLastError(ERROR_SUCCESS);
        return ReadHandle(in, limit);
    }
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        OpenedInput opened;
        opened.error = LastError();
        return opened;
    }
    OpenedInput opened = MapFileHandle(file, limit);
    CloseHandle(file);
    return opened;
}

// Nothing needs recording on this platform.
void SetCommandLine(int, char**) {}

std::string ExecutablePath() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A result equal to the buffer size means the path was truncated, so an empty string is
    // returned instead.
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

// GetProcAddress yields a function pointer type, and its bytes are copied into a void* instead of
// being cast. A missing export gives null.
void* LibrarySymbol(void* library, const char* name) {
    FARPROC address = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
    void* pointer = nullptr;
    static_assert(sizeof pointer == sizeof address);
    std::memcpy(&pointer, &address, sizeof pointer);
    return pointer;
}

// Finds a library already in the process by file name, without loading it; null if it is absent.
void* LoadedLibrary(const std::string& file_name) {
    return reinterpret_cast<void*>(GetModuleHandleA(file_name.c_str()));
}

// The symbol is not needed here, since Windows gives a module's file from its handle alone. A
// failed or truncated lookup gives an empty string.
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
    // Folders are appended after the existing entries, so entries already on PATH are searched
    // first. For example, PATH C:\bin plus {D:\lib} becomes C:\bin;D:\lib.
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

bool StdinIsStream() {
    return GetFileType(GetStdHandle(STD_INPUT_HANDLE)) != FILE_TYPE_DISK;
}

// Each read asks for at most 16 MiB, so the count fits a DWORD. Returns the bytes read, 0 at end
// of input, or -1 with error set.
int64_t ReadStdin(uint8_t* buffer, size_t room, std::string& error) {
    DWORD read = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(room, size_t(1) << 24));
    if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, wanted, &read, nullptr)) {
        return read;
    }
    const DWORD why = GetLastError();
    if (why == ERROR_BROKEN_PIPE || why == ERROR_HANDLE_EOF) {
        return 0;  // the writer closed its end
    }
    error = LastError();
    return -1;
}

bool StdoutIsTerminal() {
    return _isatty(_fileno(stdout)) != 0;
}

// Binary mode stops the C runtime from translating CRLF and from treating Ctrl-Z as end of input
// on these streams.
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

// Creates a new folder in the temporary folder, named prefix plus a dash and 8 random hex digits:
// a random value of 0x1A2B3C4D gives prefix-1A2B3C4D. A name that already exists is retried with
// new digits, up to 100 times. Any other failure stops at once and throws runtime_error with the
// system message.
std::string MakeTempDir(const std::string& prefix) {
    char base[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof base, base);
    // GetTempPathA returns the needed size when the buffer is too small, so a value over MAX_PATH
    // means nothing usable was written. The path it gives ends in a backslash, so the name is
    // simply appended.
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

// Uses the same truncation rule as ExecutablePath.
std::string SystemDirectory() {
    char path[MAX_PATH];
    const UINT n = GetSystemDirectoryA(path, sizeof path);
    return n == 0 || n >= sizeof path ? std::string() : std::string(path, n);
}

// Runs argv with standard input from NUL, and standard output and error both into one pipe. All of
// the output is collected, and the exit code is returned. If the pipe cannot be created or the
// program cannot start, it returns -1 with a message in output instead. argv must not be empty.
int RunProgram(const std::vector<std::string>& argv, std::string& output) {
    output.clear();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        output = "cannot create a pipe: " + LastError();
        return -1;
    }
    // The read end stays in this process only; the child inherits just the write end and the NUL
    // input.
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
        // Each argument is quoted so the child's C runtime splits the line back into the same
        // argv.
        command_line += (command_line.empty() ? "" : " ") + Quote(arg);
    }
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    // The parent's copy of the write end is closed at once, so ReadFile reports end of output
    // after the child's copies are gone.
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
    // Output is drained before waiting, so a child that fills the pipe is not left blocked while
    // this process waits for it.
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
