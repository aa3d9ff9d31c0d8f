// The tool's only contact with the operating system beyond the C++ standard library: loading
// the product, the terminal, the environment, temporary folders, and running other programs.
// platform_posix.cpp implements it for Linux; a Windows build adds its own file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessera::tool::platform {

// Remembers the command line so that the process can start itself again (see
// EnsureLibrarySearchPath).  Called first in main.
void SetCommandLine(int argc, char** argv);

// The full path of the running executable; empty when the system cannot tell.
std::string ExecutablePath();

// The file name of a library by its stem: "libX.so" on Linux, "X.dll" on Windows.
std::string LibraryFileName(const std::string& stem);

// Loads a library (a path, or a bare file name found through the library search).  On failure
// returns nullptr and sets error to the system's words.
void* OpenLibrary(const std::string& path_or_name, std::string& error);
void* LibrarySymbol(void* library, const char* name);
// A library that is loaded in the process already (by the product), found by its file name
// without loading anything; nullptr when it is not loaded.  Callers keep it for the process's
// life.
void* LoadedLibrary(const std::string& file_name);
// The file a loaded library came from, found through one of its symbols; empty when unknown.
std::string LibraryFilePath(void* library, const char* symbol);

// Makes sure that the library search covers `folders` (after whatever the user set).  Where the
// search is fixed at process start (LD_LIBRARY_PATH), this starts the program again, once, with
// the folders added, and does not return; elsewhere it changes the search in place.
void EnsureLibrarySearchPath(const std::vector<std::string>& folders);

std::optional<std::string> GetEnv(const char* name);
void SetEnv(const char* name, const std::string& value);

bool StdinIsTerminal();
bool StdoutIsTerminal();
// Puts standard input and output into binary mode where the system distinguishes it.
void UseBinaryStdio();

// Reads one line from the controlling terminal without echo (the prompt goes to the terminal
// too).  nullopt when there is no terminal.
std::optional<std::string> ReadSecretLine(const std::string& prompt);
// Reads one line from the terminal with echo (for "press Enter" waits); nullopt without one.
std::optional<std::string> ReadTerminalLine(const std::string& prompt);

// A new private folder under the system's temporary folder; throws std::runtime_error.
std::string MakeTempDir(const std::string& prefix);

// While set, `folder` and everything in it is removed when the process is ended by Ctrl-C, a
// hang-up, a termination request or a write to a closed pipe (a program it runs is ended
// first), and the process then ends as that signal ends it.  One folder at a time; an empty
// path stops it.
void RemoveFolderOnInterrupt(const std::string& folder);

// Whether the system lets the CA file's folder be chosen (TESSERA_SYSTEM_DIR on POSIX); on
// Windows the library always reads the real system directory.
bool SystemDirectoryIsSettable();
// The folder in which the library looks for casign.cer.
std::string SystemDirectory();

// The whole content of a file or of standard input, read-only in memory.  A file is mapped, so
// that its bytes are read once, by whoever reads the view, and never copied; standard input
// that is a pipe is read into memory set aside for it in one piece.
class InputView {
  public:
    virtual ~InputView() = default;
    virtual const uint8_t* data() const = 0;
    virtual uint64_t size() const = 0;
};

struct OpenedInput {
    enum class Status { kOk, kError, kTooLarge } status = Status::kError;
    std::unique_ptr<InputView> view;  // kOk
    std::string error;                // kError: the system's words
    uint64_t size = 0;                // kTooLarge: the size, or 0 when it is not known
};

// Whether standard input is read as it comes (a pipe, a terminal, a socket) rather than being
// a file that can be mapped.  A pipe is asked for a larger buffer, so that reads are fewer.
bool StdinIsStream();
// Reads at most `room` bytes of standard input into `buffer`: the count read, 0 at the end of
// the input, or -1 when it cannot be read (`error` then holds the system's words).
int64_t ReadStdin(uint8_t* buffer, size_t room, std::string& error);

// Opens `path` ("-": standard input) whole.  Content longer than `limit` bytes is refused with
// kTooLarge without being read (a file) or as soon as it is seen (a pipe).
OpenedInput OpenInput(const std::string& path, uint64_t limit);

// Runs a program found through PATH with the given arguments (argv[0] is the program),
// standard input from the null device, standard output and error collected in `output`.
// Returns its exit status, or -1 when it could not be started (output then says why).
int RunProgram(const std::vector<std::string>& argv, std::string& output);

}  // namespace tessera::tool::platform
