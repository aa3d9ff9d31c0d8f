/*
 * Implements the platform layer on Linux with POSIX calls. Libraries are loaded with dlopen, and
 * the library search is widened by starting the program again with LD_LIBRARY_PATH. That restart
 * uses the command line SetCommandLine stored, so SetCommandLine must run first. Input is either
 * mapped from a regular file or read from a stream into reserved anonymous memory. A terminal
 * prompt without echo installs handlers that put the terminal settings back if a signal arrives.
 * RunProgram records the child it spawns in g_running_child, so the handler installed by
 * RemoveFolderOnInterrupt can kill and reap it before deleting the armed folder with calls allowed
 * in a signal handler.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform.h"

// The child started by RunProgram gets the current environment, including anything SetEnv changed.
extern char** environ;

namespace tessera::tool::platform {
namespace {

// Filled by SetCommandLine and read by EnsureLibrarySearchPath to build the argument list for
// execv.
std::vector<std::string>& CommandLine() {
    static std::vector<std::string> args;
    return args;
}

// Set while the program starts itself again, so that a search path that still does not match
// after the restart cannot make it loop.
constexpr char kRestartMarker[] = "TESSERA_TOOL_RESTARTED";

std::string Canonical(const std::string& path) {
    char resolved[PATH_MAX];
    // When the path cannot be resolved, for example because it does not exist, the text is
    // returned as given, so comparisons still work on it.
    if (realpath(path.c_str(), resolved) == nullptr) {
        return path;
    }
    return resolved;
}

// Empty fields are kept: "a::b" gives "a", "", "b", and a trailing colon gives a trailing empty
// entry.
std::vector<std::string> SplitPath(const std::string& list) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : list) {
        if (c == ':') {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    return parts;
}

// The terminal settings to put back when a signal ends a secret prompt.
struct termios g_saved_terminal;
// -1 means no silent prompt is in progress, so the handler leaves the terminal alone.
volatile sig_atomic_t g_terminal_fd = -1;

// After the settings are put back, the default action is restored and the signal raised again, so
// the process ends as that signal would end it.
void RestoreTerminal(int signal_number) {
    if (g_terminal_fd >= 0) {
        tcsetattr(g_terminal_fd, TCSAFLUSH, &g_saved_terminal);
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

std::optional<std::string> ReadLineFromTerminal(const std::string& prompt, bool echo) {
    // The controlling terminal is opened directly, so prompts work even when standard input and
    // output are redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    (void)!::write(fd, prompt.data(), prompt.size());
    struct termios saved {};
    const bool have_settings = tcgetattr(fd, &saved) == 0;
    struct sigaction old_int {
    }, old_term{};
    // Echo is turned off only when the current settings could be read, so there is always
    // something to restore. ECHONL still echoes the newline when Enter is pressed.
    if (!echo && have_settings) {
        // The copy is stored before the handlers are installed, so a signal arriving at once
        // restores the right settings.
        g_saved_terminal = saved;
        g_terminal_fd = fd;
        struct sigaction action {};
        action.sa_handler = RestoreTerminal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &old_int);
        sigaction(SIGTERM, &action, &old_term);
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH discards anything typed before the prompt appeared.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string line;
    bool complete = false;
    char c = 0;
    while (true) {
        // One byte at a time, so nothing after the newline is taken from the terminal.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The end of input or a read error ends the line; what was typed so far is still returned
        // when it is not empty.
        if (n <= 0) {
            break;
        }
        if (c == '\n') {
            complete = true;
            break;
        }
        line += c;
    }
    // The terminal is restored before the old handlers are put back, so no window exists without
    // either.
    if (!echo && have_settings) {
        tcsetattr(fd, TCSAFLUSH, &saved);
        g_terminal_fd = -1;
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
    }
    ::close(fd);
    // nullopt only when nothing came at all; pressing Enter alone returns an empty string.
    if (!complete && line.empty()) {
        return std::nullopt;
    }
    // A trailing carriage return is dropped, so "1234\r\n" gives "1234".
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// A mapping of a file, or memory set aside for standard input; unmapped with the object.
class MappedView : public InputView {
  public:
    // mapping_ may be null for empty content, and data_ may point past the start of the mapping
    // when a file is read from an offset.
    MappedView(void* mapping, size_t mapped, const uint8_t* data, uint64_t size)
        : mapping_(mapping), mapped_(mapped), data_(data), size_(size) {}
    ~MappedView() override {
        if (mapping_ != nullptr) {
            ::munmap(mapping_, mapped_);
        }
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    const uint8_t* data() const override { return data_; }
    uint64_t size() const override { return size_; }
    // Called once a stream has been read to its end, to expose the bytes actually filled.
    void Complete(const uint8_t* data, uint64_t size) {
        data_ = data;
        size_ = size;
    }

  private:
    void* mapping_;
    size_t mapped_;
    const uint8_t* data_;
    uint64_t size_;
};

// Advice on how memory will be used; a system that does not take it reads the same bytes, only
// more slowly, so a refusal changes nothing.
void Advise(void* memory, size_t size, int advice) {
    // The result is deliberately not used.
    if (::madvise(memory, size, advice) != 0) {
        return;
    }
}

// Reads errno when called, so it must come right after the call that failed.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The part of a regular file from the descriptor's position to its end, mapped.
OpenedInput MapRegularFile(int fd, const struct stat& info, uint64_t limit) {
    OpenedInput opened;
    // Standard input may be a file already partly read; the mapping starts where its position
    // stands. An lseek error (-1) or a position past the end counts as the start.
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    // For example, a file of 1000 bytes positioned at 200 gives start 200 and size 800.
    const uint64_t start = position > 0 && position <= info.st_size ? uint64_t(position) : 0;
    const uint64_t size = uint64_t(info.st_size) - start;
    if (size > limit) {
        opened.status = OpenedInput::Status::kTooLarge;
        opened.size = size;
        return opened;
    }
    // An empty file gets a view with no data, because mmap refuses a length of zero.
    if (size == 0) {
        opened.status = OpenedInput::Status::kOk;
        opened.view = std::make_unique<MappedView>(nullptr, 0, nullptr, 0);
        return opened;
    }
    // The file is mapped from offset 0, since mmap offsets must be page aligned; data then points
    // start bytes in.
    const uint64_t whole = start + size;
    if (whole > SIZE_MAX) {
        opened.error = "too large to map into this process";
        return opened;
    }
    void* mapping = ::mmap(nullptr, size_t(whole), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
        opened.error = Errno("cannot map it into memory");
        return opened;
    }
    // Read once, front to back: read ahead, and drop pages behind.
    Advise(mapping, size_t(whole), MADV_SEQUENTIAL);
    Advise(mapping, size_t(whole), MADV_WILLNEED);
    opened.status = OpenedInput::Status::kOk;
    opened.view = std::make_unique<MappedView>(mapping, size_t(whole),
                                               static_cast<const uint8_t*>(mapping) + start, size);
    return opened;
}

// A pipe or terminal: read into memory reserved for the largest content accepted (pages are
// used only as they fill), so that the content is never moved while it grows.
OpenedInput ReadStream(int fd, uint64_t limit) {
    OpenedInput opened;
    // One byte more than the limit shows that the content is too large.
    uint64_t wanted = limit + 1;
    void* room = MAP_FAILED;
    while (true) {
        // Reservation is retried at half the size after each failure. The retries stop once a size
        // of 1 MiB or less has also failed.
        if (wanted <= SIZE_MAX) {
            room = ::mmap(nullptr, size_t(wanted), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (room != MAP_FAILED) {
                break;
            }
        }
        if (wanted <= (uint64_t(1) << 20)) {
            break;
        }
        wanted /= 2;  // an address space too small for the limit: take what there is
    }
    if (room == MAP_FAILED) {
        opened.error = Errno("cannot set aside memory for it");
        return opened;
    }
    // Huge pages are only requested; the result does not matter.
    Advise(room, size_t(wanted), MADV_HUGEPAGE);
#ifdef F_SETPIPE_SZ
    // Fewer, larger reads from a pipe; a system that refuses only reads more often.
    if (::fcntl(fd, F_SETPIPE_SZ, 1 << 20) < 0) {
        // The refusal's errno is cleared so later Errno calls do not report it.
        errno = 0;
    }
#endif
    // Owns the memory until the content is complete.
    auto view = std::make_unique<MappedView>(room, size_t(wanted), nullptr, 0);
    auto* bytes = static_cast<uint8_t*>(room);
    uint64_t filled = 0;
    while (filled < wanted) {
        // Each read asks for at most 16 MiB.
        const size_t chunk = size_t(std::min<uint64_t>(wanted - filled, 1 << 24));
        const ssize_t n = ::read(fd, bytes + filled, chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            opened.error = Errno("cannot read it");
            return opened;
        }
        // End of input: the view is narrowed to the bytes filled.
        if (n == 0) {
            view->Complete(bytes, filled);
            opened.status = OpenedInput::Status::kOk;
            opened.view = std::move(view);
            return opened;
        }
        filled += uint64_t(n);
    }
    // The reservation filled up. If it was limit+1 bytes, the content is over the limit, and the
    // size stays 0 because it is unknown. If it was halved below that, the content only outgrew
    // the memory.
    if (wanted > limit) {
        opened.status = OpenedInput::Status::kTooLarge;
    } else {
        opened.error = "it is larger than the memory this process can set aside (" +
                       std::to_string(wanted) + " bytes); give it as a file";
    }
    return opened;
}

// The folder to remove when a signal ends the process, and the program running meanwhile.
char g_interrupt_folder[PATH_MAX];
// Cleared at the start of the handler, so a later signal does not attempt the removal again.
volatile sig_atomic_t g_interrupt_armed = 0;
// The process id of the program RunProgram is running, or 0 when none is.
volatile sig_atomic_t g_running_child = 0;
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Each record's length is its full size; the name runs on past the one declared byte and ends with
// a NUL.
struct DirectoryEntry {  // what getdents64 returns
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes `name` in the folder `parent` with everything in it, with calls a signal handler may
// make (no memory allocation, no stdio, no opendir).
void RemoveTreeAt(int parent, const char* name, int depth) {
    // A successful unlink means the entry was not a folder. The depth cap of 32 bounds recursion
    // on the handler's stack.
    if (::unlinkat(parent, name, 0) == 0 || depth > 32) {
        return;
    }
    // O_NOFOLLOW keeps the removal from entering a folder through a symbolic link.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // Removing entries while reading the folder may hide others: read again until a pass finds
    // nothing left to remove.
    for (int pass = 0; pass < 8; ++pass) {
        bool removed_any = false;
        // Each pass reads the folder again from its start.
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            break;
        }
        alignas(8) char buffer[4096];
        while (true) {
            const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
                at += entry->length;
                if (!IsDotOrDotDot(entry->name)) {
                    // An entry counts as handled even when its removal fails, so a pass can
                    // repeat; the limit of 8 passes bounds that.
                    RemoveTreeAt(fd, entry->name, depth + 1);
                    removed_any = true;
                }
            }
        }
        if (!removed_any) {
            break;
        }
    }
    ::close(fd);
    // The folder can only go once it is empty; a failure here is left as it is.
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        return;  // nothing more can be done from a signal handler
    }
}

void RemoveFolderAndEnd(int signal_number) {
    if (g_interrupt_armed != 0) {
        g_interrupt_armed = 0;
        // A program still writing into the folder would keep it from going.
        if (const pid_t child = g_running_child; child > 0) {
            ::kill(child, SIGKILL);
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        // A relative path is taken against the current folder at the time of the signal.
        RemoveTreeAt(AT_FDCWD, g_interrupt_folder, 0);
    }
    // Ended by the signal itself, as the caller expects; the exit status a shell would show
    // for it when the signal cannot be raised again.
    if (::signal(signal_number, SIG_DFL) == SIG_ERR || ::raise(signal_number) != 0) {
        ::_exit(128 + signal_number);
    }
}

}  // namespace

void RemoveFolderOnInterrupt(const std::string& folder) {
    // An empty path, or one too long for the buffer, disarms the handler; the handlers stay
    // installed but then remove nothing.
    if (folder.empty() || folder.size() >= sizeof g_interrupt_folder) {
        g_interrupt_armed = 0;
        return;
    }
    // Disarmed while the path is copied, so a signal meanwhile never sees a half-written path.
    g_interrupt_armed = 0;
    std::memcpy(g_interrupt_folder, folder.c_str(), folder.size() + 1);
    for (int signal_number : kInterruptSignals) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) != 0) {
            continue;
        }
        // A signal the starter ignores (a background job's Ctrl-C, a closed pipe a caller
        // handles as a write error) stays ignored.
        if (current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = RemoveFolderAndEnd;
        sigemptyset(&action.sa_mask);
        // All four signals are blocked during the handler, so a second signal cannot interrupt a
        // removal in progress.
        for (int blocked : kInterruptSignals) {
            sigaddset(&action.sa_mask, blocked);
        }
        if (::sigaction(signal_number, &action, nullptr) != 0) {
            continue;
        }
    }
    // Armed only after the path and the handlers are in place.
    g_interrupt_armed = 1;
}

OpenedInput OpenInput(const std::string& path, uint64_t limit) {
    int fd = STDIN_FILENO;
    if (path != "-") {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            OpenedInput opened;
            // An open failure carries only the system's words, with no prefix.
            opened.error = std::strerror(errno);
            return opened;
        }
    }
    struct stat info {};
    OpenedInput opened;
    if (::fstat(fd, &info) != 0) {
        opened.error = Errno("cannot examine it");
    } else if (S_ISDIR(info.st_mode)) {
        opened.error = "it is a folder";
    } else if (S_ISREG(info.st_mode)) {
        opened = MapRegularFile(fd, info, limit);
    } else {
        // Anything that is neither a folder nor a regular file (a pipe, a terminal, a socket) is
        // read as a stream.
        opened = ReadStream(fd, limit);
    }
    // Standard input is left open; a mapping stays valid after its descriptor is closed.
    if (fd != STDIN_FILENO) {
        ::close(fd);
    }
    return opened;
}

void SetCommandLine(int argc, char** argv) {
    CommandLine().assign(argv, argv + argc);
}

std::string ExecutablePath() {
    char path[PATH_MAX];
    // readlink adds no terminating NUL, so one byte is kept free for it.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    path[n] = '\0';
    return path;
}

std::string LibraryFileName(const std::string& stem) {
    return "lib" + stem + ".so";
}

void* OpenLibrary(const std::string& path_or_name, std::string& error) {
    // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at first
    // use.
    void* library = ::dlopen(path_or_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        error = why != nullptr ? why : "unknown error";
    }
    return library;
}

void* LibrarySymbol(void* library, const char* name) {
    return ::dlsym(library, name);
}

void* LoadedLibrary(const std::string& file_name) {
    // RTLD_NOLOAD returns a handle only when the library is already loaded, and loads nothing.
    return ::dlopen(file_name.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
}

std::string LibraryFilePath(void* library, const char* symbol) {
    void* address = library != nullptr ? ::dlsym(library, symbol) : nullptr;
    Dl_info info{};
    // dladdr names the file of the loaded object that contains the symbol's address.
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return Canonical(info.dli_fname);
}

void EnsureLibrarySearchPath(const std::vector<std::string>& folders) {
    const std::string current = GetEnv("LD_LIBRARY_PATH").value_or("");
    std::vector<std::string> present;
    if (!current.empty()) {
        for (const std::string& entry : SplitPath(current)) {
            // An empty entry in LD_LIBRARY_PATH means the current folder, so it is compared as
            // ".".
            present.push_back(Canonical(entry.empty() ? "." : entry));
        }
    }
    std::string added;
    for (const std::string& folder : folders) {
        const std::string canonical = Canonical(folder);
        bool found = false;
        for (const std::string& entry : present) {
            found = found || entry == canonical;
        }
        if (!found) {
            added += (added.empty() ? "" : ":") + canonical;
        }
    }
    // After one restart the program does not start again, even if the folders still do not match.
    // The marker is removed so that programs run later do not inherit it.
    const bool restarted = GetEnv(kRestartMarker).has_value();
    if (added.empty() || restarted) {
        ::unsetenv(kRestartMarker);
        return;
    }
    const std::string self = ExecutablePath();
    // Without the executable's path or the stored command line no restart is possible, and the
    // search is left unchanged.
    if (self.empty() || CommandLine().empty()) {
        return;
    }
    // The user's folders stay first and the added ones follow, so "/a" plus "/b" becomes "/a:/b".
    SetEnv("LD_LIBRARY_PATH", current.empty() ? added : current + ":" + added);
    SetEnv(kRestartMarker, "1");
    std::vector<char*> argv;
    for (std::string& arg : CommandLine()) {
        // execv takes non-const pointers into the stored strings, which stay alive because the
        // exec replaces the process.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    // Could not start again: go on, and let loading the library say what is missing.
    SetEnv("LD_LIBRARY_PATH", current);
    ::unsetenv(kRestartMarker);
}

std::optional<std::string> GetEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void SetEnv(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

bool StdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

bool StdinIsStream() {
    struct stat status {};
    // A regular file is mapped rather than streamed; an fstat failure also counts as not a stream.
    if (::fstat(STDIN_FILENO, &status) != 0 || S_ISREG(status.st_mode)) {
        return false;
    }
#ifdef F_SETPIPE_SZ
    // A system that refuses only reads more often.
    if (S_ISFIFO(status.st_mode) && ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20) < 0) {
        errno = 0;
    }
#endif
    return true;
}

int64_t ReadStdin(uint8_t* buffer, size_t room, std::string& error) {
    while (true) {
        // A read cut short by a signal is retried; any other failure returns -1.
        const ssize_t n = ::read(STDIN_FILENO, buffer, room);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            error = std::strerror(errno);
            return -1;
        }
    }
}

bool StdoutIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

// POSIX makes no difference between text and binary streams, so there is nothing to change.
void UseBinaryStdio() {}

std::optional<std::string> ReadSecretLine(const std::string& prompt) {
    return ReadLineFromTerminal(prompt, false);
}

std::optional<std::string> ReadTerminalLine(const std::string& prompt) {
    return ReadLineFromTerminal(prompt, true);
}

std::string MakeTempDir(const std::string& prefix) {
    // An unset or empty TMPDIR falls back to /tmp.
    std::string base = GetEnv("TMPDIR").value_or("");
    if (base.empty()) {
        base = "/tmp";
    }
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X characters in place and creates the folder readable only by its
    // owner.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder in " + base + ": " +
                                 std::strerror(errno));
    }
    return pattern;
}

bool SystemDirectoryIsSettable() {
    return true;
}

std::string SystemDirectory() {
    const std::string dir = GetEnv("TESSERA_SYSTEM_DIR").value_or("");
    // Unset or empty falls back to /etc/tessera.
    return dir.empty() ? "/etc/tessera" : dir;
}

int RunProgram(const std::vector<std::string>& argv, std::string& output) {
    output.clear();
    int pipe_fds[2];
    // Both ends are close-on-exec; the child's copies made by dup2 onto standard output and error
    // do not carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        output = std::string("cannot create a pipe: ") + std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    // posix_spawnp takes non-const argument pointers, hence the local copy of the strings.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& arg : copy) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Recorded so the interrupt handler can kill the program before removing the folder.
    g_running_child = spawned == 0 ? pid : 0;
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        output = "cannot start " + argv[0] + ": " + std::strerror(spawned);
        return -1;
    }
    char buffer[4096];
    // Output is read to its end before waiting, so the program never blocks on a full pipe.
    while (true) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // A failure to wait other than EINTR returns -1 with whatever output was collected.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            g_running_child = 0;
            return -1;
        }
    }
    g_running_child = 0;
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A program ended by a signal adds a note naming the signal number and counts as -1.
    output += "\n" + argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
    return -1;
}

}  // namespace tessera::tool::platform
