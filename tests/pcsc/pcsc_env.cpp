/*
 * Shared helpers for the PC/SC tests. They read the state the fixture script wrote, make temporary
 * folders that are removed at program exit, and spawn card programs through scripts/pcsc-env.sh
 * with their output in a log. They also watch pcscd's reader state and load the reader library's
 * entry points. ServedCard starts its program in the constructor and reaps it on End or
 * destruction; its card constructor first waits for the reader to empty. The folder registry and
 * the loaded library are function-local statics, built at first use and shared by every test in
 * the process.
 */
#include "pcsc_env.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessera::pcsc_test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Environment(const char* name, const std::string& fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

}  // namespace

bool InCi() {
    return Environment("CI") == "true";
}

// The fixture's state file holds one line: "available" means ready, and any other first line is
// passed on word for word as the reason.
std::optional<std::string> Unavailable() {
    const std::string state = Environment("TESSERA_PCSC_STATE");
    if (state.empty()) {
        return "TESSERA_PCSC_STATE is not set (run through ctest)";
    }
    std::ifstream in(state + "/state");
    std::string line;
    if (!std::getline(in, line)) {
        return "the fixture pcsc_start did not run (" + state + "/state is missing)";
    }
    if (line != "available") {
        return line;
    }
    return std::nullopt;
}

std::string BuildDir() {
    return Environment("TESSERA_BUILD_DIR", "build");
}

namespace {

// The folders TempDir made, removed when the test program ends (the served cards have been
// taken out by then): card files, logs and sockets of a run are not left in TMPDIR.
class MadeFolders {
  public:
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    // Runs at static destruction; errors, such as a folder already gone, go into the ignored code
    // instead of being thrown.
    ~MadeFolders() {
        for (const std::string& dir : dirs_) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
    // Guarded by the mutex so that folders made from several threads are all recorded.
    void Add(const std::string& dir) {
        const std::lock_guard<std::mutex> lock(mutex_);
        dirs_.push_back(dir);
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> dirs_;
};

MadeFolders& Made() {
    static MadeFolders made;
    return made;
}

}  // namespace

// mkdtemp replaces the six X in place, so pattern becomes the made folder's path; an empty TMPDIR
// counts as unset. On failure the test fails and the unfilled pattern is returned without being
// registered for removal.
std::string TempDir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/tessera-pcsc-" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return pattern;
    }
    Made().Add(pattern);
    return pattern;
}

std::string ReaderName(int reader) {
    return reader == 0 ? "Virtual PCD 00 00" : "Virtual PCD 00 01";
}

ServedCard::ServedCard(std::string card_path, int reader) : log_(card_path + ".serve.log") {
    // A card that an earlier test took out may still show until pcscd notices; a card seen
    // present afterwards must be this one.
    if (!WaitForCard(reader, false)) {
        ADD_FAILURE() << ReaderName(reader) << " does not empty";
    }
    // Reader 0 is served on port 35963 and reader 1 on 35964.
    Start({TESSERA_CARD_TOOL, "serve", card_path, "--port", std::to_string(35963 + reader)});
}

ServedCard::ServedCard(std::vector<std::string> program, std::string log_path)
    : log_(std::move(log_path)) {
    Start(std::move(program));
}

void ServedCard::Start(std::vector<std::string> program) {
    const std::string script = std::string(TESSERA_SOURCE_DIR) + "/scripts/pcsc-env.sh";
    std::vector<std::string> args = {script, "run", Environment("TESSERA_PCSC_STATE")};
    args.insert(args.end(), program.begin(), program.end());
    // argv points into the strings of args, which must stay unchanged until posix_spawn returns;
    // args lives to the end of this function.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is opened on the log in append mode and stderr is made a copy of it, so
    // both streams of every program sharing a log land there.
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        // With pid_ at -1, Signal, End and the destructor do nothing for a program that never
        // started.
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << script;
    }
    posix_spawn_file_actions_destroy(&actions);
}

ServedCard::~ServedCard() {
    // SIGTERM gets the default 15 s; only if the process outlives it does SIGKILL follow, with
    // another 15 s.
    if (pid_ > 0 && !End(SIGTERM)) {
        End(SIGKILL);
    }
}

void ServedCard::Signal(int signal) const {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

bool ServedCard::End(int signal, milliseconds timeout) {
    if (pid_ <= 0) {
        return true;
    }
    ::kill(pid_, signal);
    if (signal != SIGCONT) {
        ::kill(pid_, SIGCONT);  // a stopped process acts on SIGTERM only once it runs again
    }
    // Polls with WNOHANG every 10 ms until the child is reaped, so no zombie is left. On timeout
    // pid_ is kept, so a later End can try a stronger signal.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

bool WaitForCard(int reader, bool present, milliseconds timeout, Bytes* atr) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        return false;
    }
    const std::string name = ReaderName(reader);
    // UNAWARE makes the first SCardGetStatusChange return at once with the reader's current state.
    SCARD_READERSTATE state{};
    state.szReader = name.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto deadline = Clock::now() + timeout;
    bool reached = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        // The remaining time is passed as the timeout, clamped at 0 once the deadline has passed.
        const LONG rv = SCardGetStatusChange(
            context, static_cast<DWORD>(std::max<long>(0, static_cast<long>(left.count()))), &state,
            1);
        if (rv == SCARD_S_SUCCESS) {
            const bool is_present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
            // A card counts once the service read its ATR.
            if (is_present == present && (!present || state.cbAtr > 0)) {
                reached = true;
                if (atr != nullptr) {
                    atr->assign(state.rgbAtr, state.rgbAtr + state.cbAtr);
                }
                break;
            }
            // Taking the reported state, without the CHANGED flag, as the known one makes the next
            // call block until pcscd reports a change.
            state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        } else if (rv != static_cast<LONG>(SCARD_E_TIMEOUT)) {
            // Any other error is retried after 50 ms instead of looping again at once.
            std::this_thread::sleep_for(milliseconds(50));
        }
        if (Clock::now() >= deadline) {
            break;
        }
    }
    SCardReleaseContext(context);
    return reached;
}

ReaderLibrary::Answer ReaderLibrary::Send(int32_t handle, const Bytes& command,
                                          uint8_t room) const {
    // 256 bytes hold any length a uint8_t can report, up to 255. room tells the library how much
    // the caller accepts, and length comes back as the number of bytes written.
    uint8_t buffer[256] = {};
    uint8_t length = room;
    Answer answer;
    answer.sw =
        apdu(handle, static_cast<uint32_t>(command.size()), command.data(), &length, buffer);
    answer.data.assign(buffer, buffer + length);
    return answer;
}

ReaderLibrary::Answer ReaderLibrary::ResetCard(int32_t handle) const {
    uint8_t buffer[200] = {};
    uint8_t length = 0;
    Answer answer;
    // length starts at 0 and the buffer holds 200 bytes; the returned length selects the bytes
    // kept.
    answer.sw = icc_reset(handle, &length, buffer);
    answer.data.assign(buffer, buffer + length);
    return answer;
}

const ReaderLibrary& Tessera() {
    // Loaded once per process: on a dlopen failure only the first caller's test fails, and every
    // later caller gets null entry points. The library handle is never closed, so the pointers
    // stay valid.
    static const ReaderLibrary library = [] {
        ReaderLibrary r;
        const std::string path = BuildDir() + "/readers/virtual/libtessera.so";
        void* handle = ::dlopen(path.c_str(), RTLD_NOW);
        if (handle == nullptr) {
            ADD_FAILURE() << dlerror();
            return r;
        }
        r.open = reinterpret_cast<decltype(r.open)>(::dlsym(handle, "CT_open"));
        r.close = reinterpret_cast<decltype(r.close)>(::dlsym(handle, "CT_close"));
        r.reset = reinterpret_cast<decltype(r.reset)>(::dlsym(handle, "CT_reset"));
        r.icc_reset = reinterpret_cast<decltype(r.icc_reset)>(::dlsym(handle, "ICC_reset"));
        r.apdu = reinterpret_cast<decltype(r.apdu)>(::dlsym(handle, "ICC_tsi_api"));
        return r;
    }();
    return library;
}

// Reads two hex digits at a time, so "0084000008" gives 00 84 00 00 08. A last unpaired digit is
// dropped, and non-hex text makes std::stoul throw.
Bytes Hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Upper-case digits, matching the upper-case expected strings the tests compare against.
std::string ToHex(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace tessera::pcsc_test
