/*
 * Drives tearing tests: an operation of the issuing edition runs as a child process under the
 * preloaded tear shim, the card's process is killed at a chosen answered command or card-file
 * save, and the card it leaves is checked, brought through the operation again and used. Channel
 * holds the test's ends of the two pipes to one shimmed process and turns its report lines into
 * events; Spawn starts a child with the shim's ends at fixed numbers, Reap waits for it with a
 * deadline, and NextEvent waits on several channels at once. A Setting decides where the card
 * lives: inside the operation's own process, or in a separate tessera-card serve that pcscd shows
 * as reader 0. Sweeper makes a baseline card and counts the commands and saves of an untouched
 * run. Then, for each chosen point, it restores the baseline, tears, checks, reruns and uses the
 * card; Sweep prints the tally.
 */
#include "tear_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pcsc_env.h"
#include "pki.h"
#include "product.h"
#include "rsa_key.h"
#include "tear_data.h"
#include "tessera/card/card_file.h"

// The test's own environment, which Spawn copies into every child before laying its own settings
// over it.
extern char** environ;

namespace tessera::tearing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Falls back to the relative "build", so a test started elsewhere must set TESSERA_BUILD_DIR; the
// same value is handed to every operation, so child and test look in one tree.
std::string BuildDir() {
    const char* dir = std::getenv("TESSERA_BUILD_DIR");
    return dir != nullptr ? dir : "build";
}

// --- processes ----------------------------------------------------------------------------------

namespace {

// Out of the way of the low numbers the child's own descriptors take.
int MoveHigh(int fd) {
    // F_DUPFD_CLOEXEC gives the lowest free number at or above 200, with close-on-exec set, so in
    // the child only the copies that Spawn's dup2 file actions make survive exec; a failing fcntl
    // returns -1 with the original already closed.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 200);
    ::close(fd);
    return high;
}

// Resetting to -1 lets Close and CloseChildEnds run any number of times, the destructor included,
// without closing a number the process has reused meanwhile.
void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

// events_ is the read end of the event pipe and go_ the write end of the go-ahead pipe; the two
// other ends are for the child and move high until Spawn passes them on.
Channel::Channel() {
    int events[2];
    int go[2];
    if (::pipe2(events, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
        // The channel then has no ends, and Spawn hands the child whatever numbers the members
        // were left with.
        ADD_FAILURE() << "pipe2 failed";
        return;
    }
    events_ = events[0];
    child_event_ = MoveHigh(events[1]);
    child_go_ = MoveHigh(go[0]);
    go_ = go[1];
}

// Closing the test's ends first releases a shim that may still be waiting for its go-ahead byte.
Channel::~Channel() {
    Close();
    CloseChildEnds();
}

// The parent must drop its copies once the child holds them: while the parent still has the event
// pipe's write end, a read of events_ never sees end of file, even after the child dies.
void Channel::CloseChildEnds() {
    CloseFd(child_event_);
    CloseFd(child_go_);
}

// With go_ closed the shim's one-byte read returns 0, and the shim stops reporting and lets its
// process run on.
void Channel::Close() {
    CloseFd(events_);
    CloseFd(go_);
}

// Reads at most one chunk and blocks while the pipe is empty, so NextEvent only calls it once poll
// has marked the descriptor; it returns false and sets ended_ on end of file or on any error but
// EINTR.
bool Channel::Fill() {
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(events_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 means every holder of the write end has exited, which, after CloseChildEnds,
        // means the child and whatever it started with that descriptor.
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

// Only whole lines are parsed. For the buffer "command 3 9000\nsave", it returns a command event
// numbered 3 with status 0x9000 and keeps "save" until the rest arrives; it returns nullopt while
// no line is whole and the pipe is open.
std::optional<Channel::Event> Channel::Take() {
    const size_t end = buffer_.find('\n');
    if (end == std::string::npos) {
        // The end is reported only after every whole line before it has been taken; a partial line
        // left when the writer died is dropped with the buffer.
        if (ended_) {
            Close();
            return Event{};
        }
        return std::nullopt;
    }
    // The line is copied out before the erase, so the parse below never sees the next line.
    std::istringstream line(buffer_.substr(0, end));
    buffer_.erase(0, end + 1);
    std::string kind;
    Event event;
    line >> kind >> event.number;
    if (kind == "command") {
        std::string status;
        line >> status;
        event.kind = Event::Kind::kCommand;
        // The shim prints the status as four hex digits, so "6F00" becomes 0x6F00; stoul throws
        // when the status is missing or not hex.
        event.status = static_cast<uint16_t>(std::stoul(status, nullptr, 16));
    } else if (kind == "save") {
        event.kind = Event::Kind::kSave;
    } else {
        ADD_FAILURE() << "unexpected report from tear_shim: " << kind;
    }
    return event;
}

// One byte is exactly what the shim's read waits for; after Close, go_ is -1 and nothing is
// written, and a failed write is dropped.
void Channel::Go() const {
    const char go = 1;
    // The process may be gone (killed meanwhile); SIGPIPE is ignored and EPIPE is no matter.
    if (go_ >= 0 && ::write(go_, &go, 1) != 1) {
        return;
    }
}

// The child's environment is the test's own, overlaid by extra, then by the shim's settings when a
// channel is given. Its stdin is /dev/null, and its stdout and stderr go to log. It returns the
// child's pid, or -1 with a test failure.
pid_t Spawn(const std::vector<std::string>& argv, const Environment& extra, const std::string& log,
            Channel* channel) {
    Environment environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        // An entry without '=' is skipped; a later duplicate name overwrites an earlier one in the
        // map.
        if (equals != std::string::npos) {
            environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : extra) {
        environment[name] = value;
    }
    if (channel != nullptr) {
        // Replaces any LD_PRELOAD the test itself ran with.
        environment["LD_PRELOAD"] = TESSERA_TEAR_SHIM;
        // These numbers are the ones the dup2 actions below use, in the "<event fd>,<go-ahead fd>"
        // form the shim parses.
        environment["TESSERA_TEAR_CHANNEL"] =
            std::to_string(Channel::kChildEventFd) + "," + std::to_string(Channel::kChildGoFd);
        // AddressSanitizer wants its runtime first among the libraries of a process; the
        // preloaded shim comes before it, which does it no harm.
        const std::string asan = environment["ASAN_OPTIONS"];
        // For ASAN_OPTIONS "detect_leaks=0" this gives "detect_leaks=0:verify_asan_link_order=0";
        // unset or empty gives the option alone.
        environment["ASAN_OPTIONS"] = (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0";
    }
    // The char* arrays point into entries and args, which stay alive until posix_spawn has
    // returned; args is a copy because argv's strings are const.
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) {
        entries.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : entries) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in this order, so descriptor 2 is dup'ed from the log already
    // open as 1.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending matters for the serve log, which is never removed and gathers every serve run of
    // one card.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (channel != nullptr) {
        // The dup2 copies lose close-on-exec and survive exec, while the high originals close at
        // exec.
        posix_spawn_file_actions_adddup2(&actions, channel->child_event_end(),
                                         Channel::kChildEventFd);
        posix_spawn_file_actions_adddup2(&actions, channel->child_go_end(), Channel::kChildGoFd);
    }
    // The test ignores SIGPIPE; its children must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without the POSIX_SPAWN_SETSIGDEF flag the signal set above is not used.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    if (posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data()) != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's child ends are closed even when the spawn failed, so the test's ends never wait
    // on them.
    if (channel != nullptr) {
        channel->CloseChildEnds();
    }
    return pid;
}

// Polls waitpid every 2 ms until the child ends or the timeout passes. On timeout it sends SIGKILL
// and waits without WNOHANG, so no zombie stays, and returns nullopt; nullopt also comes for pid
// <= 0 and for waitpid errors such as ECHILD.
std::optional<int> Reap(pid_t pid, milliseconds timeout) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        // EINTR only retries; any other error means the pid cannot be waited for.
        if (done < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
}

// Turns a wait status into a readable cause: exit(1) gives "exit 1", and a SIGKILL gives "killed
// by signal 9" on Linux.
std::string Describe(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return "exit " + std::to_string(WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        return "killed by signal " + std::to_string(WTERMSIG(wait_status));
    }
    return "wait status " + std::to_string(wait_status);
}

namespace {

// The next event of any open channel, or nullopt when none came within `timeout`.
std::optional<std::pair<Channel*, Channel::Event>> NextEvent(const std::vector<Channel*>& channels,
                                                             milliseconds timeout) {
    // Lines already buffered come first, channel by channel in vector order, so the operation's
    // channel wins when both have one. Otherwise it polls the open channels for what is left of
    // one overall deadline and fills those marked. It returns nullopt when no channel is open,
    // time is up or poll fails.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::vector<pollfd> watched;
        std::vector<Channel*> owners;
        for (Channel* channel : channels) {
            // A channel whose end Take has reported is closed and takes no further part.
            if (!channel->open()) {
                continue;
            }
            if (auto event = channel->Take()) {
                return std::make_pair(channel, *event);
            }
            watched.push_back(pollfd{channel->events_fd(), POLLIN, 0});
            owners.push_back(channel);
        }
        if (watched.empty()) {
            return std::nullopt;
        }
        // The deadline covers all rounds of the loop together; less than 1 ms left rounds down to
        // 0 and counts as expired.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return std::nullopt;
        }
        for (size_t i = 0; i < watched.size(); ++i) {
            // POLLHUP and POLLERR count too, so Fill reaches end of file and the next round's Take
            // reports the end.
            if (watched[i].revents != 0) {
                owners[i]->Fill();
            }
        }
    }
}

}  // namespace

// --- settings -----------------------------------------------------------------------------------

namespace {

// The card is a virtual reader inside the operation's own process; inserting or removing it has
// nothing to do, and a kill of the operation is also the card's kill.
class InProcessSetting final : public Setting {
  public:
    std::string Name() const override { return "in-process"; }
    Environment ReaderEnvironment() const override { return {{"TESSERA_READER", "virtual"}}; }
    bool Insert(const std::string&, Channel*) override { return true; }
    void Remove() override {}
    bool CardInOperation() const override { return true; }
    void KillCard() override {}
};

// The card runs in a tessera-card serve process started through pcsc-env.sh and shown by pcscd as
// reader 0; when a channel is passed, serve runs under the shim, so its saves can be torn.
class PcscSetting final : public Setting {
  public:
    // A serve still running when the setting goes is killed rather than left holding the reader.
    ~PcscSetting() override {
        if (pid_ > 0) {
            KillCard();
        }
    }
    std::string Name() const override { return "PC/SC"; }
    Environment ReaderEnvironment() const override {
        return {{"TESSERA_READER", "pcsc:" + pcsc_test::ReaderName(0)}};
    }
    // Waits for pcscd to see reader 0 empty, starts serve on the card (shimmed when saves is
    // given), waits for the card to show, and records pcscd's event count then; a failure on
    // either wait returns false with the serve log.
    bool Insert(const std::string& card, Channel* saves) override {
        if (!Emptied()) {
            ADD_FAILURE() << pcsc_test::ReaderName(0) << " does not empty";
            return false;
        }
        log_ = card + ".serve.log";
        const char* state = std::getenv("TESSERA_PCSC_STATE");
        // The script gets "run", the pcscd state folder (empty when TESSERA_PCSC_STATE is unset)
        // and the serve command line to run under it.
        pid_ = Spawn(
            {std::string(TESSERA_SOURCE_DIR) + "/scripts/pcsc-env.sh", "run",
             state != nullptr ? state : "", TESSERA_CARD_TOOL, "serve", card, "--port", "35963"},
            {}, log_, saves);
        std::optional<unsigned long> shown;
        if (pid_ > 0 && pcsc_test::WaitForCard(0, true)) {
            shown = ReaderEvents();
        }
        if (!shown || (*shown & SCARD_STATE_PRESENT) == 0) {
            ADD_FAILURE() << "the served card does not show in " << pcsc_test::ReaderName(0) << "\n"
                          << Log();
            return false;
        }
        // An event state of 0x00050022 records the count 5; Emptied later wants a count other than
        // this.
        inserted_count_ = *shown >> 16;
        return true;
    }
    // SIGTERM must end serve with exit 0 within 15 s; when Reap times out it has already killed
    // serve, and pid_ is cleared either way.
    void Remove() override {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        const auto status = Reap(pid_, milliseconds(15000));
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "tessera-card serve did not end cleanly on SIGTERM: "
            << (status ? Describe(*status) : "still running after 15 s") << "\n"
            << Log();
        pid_ = -1;
    }
    // False here makes RunOperation watch serve's own channel beside the operation's and kill
    // serve, not the operation.
    bool CardInOperation() const override { return false; }
    // SIGKILL gives serve no chance to finish a save or let the card go; clearing pid_ makes a
    // later Remove or the destructor do nothing.
    void KillCard() override {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGKILL);
        Reap(pid_);
        pid_ = -1;
    }

  private:
    // pcscd's state of reader 0: the flags, and in the high 16 bits its count of the card
    // insertions and removals it has seen.
    static std::optional<unsigned long> ReaderEvents() {
        // A fresh context each call; with dwCurrentState at SCARD_STATE_UNAWARE and a timeout of
        // 0, SCardGetStatusChange returns the reader's current state at once.
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) !=
            SCARD_S_SUCCESS) {
            return std::nullopt;
        }
        const std::string name = pcsc_test::ReaderName(0);
        SCARD_READERSTATE state{};
        state.szReader = name.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        const LONG rv = SCardGetStatusChange(context, 0, &state, 1);
        SCardReleaseContext(context);
        if (rv != SCARD_S_SUCCESS) {
            return std::nullopt;
        }
        return state.dwEventState;
    }

    // pcscd polls the reader; on a machine busy with other builds its poll can come late.
    // The card of the run before must have gone, as pcscd's own polling saw it.  A card process
    // that connects before that poll takes the place of the one before without pcscd noticing
    // a change, and pcscd then keeps the reader's state at "empty" for good.
    bool Emptied() const {
        // Polls every 20 ms for up to 30 s. Before the first card only the EMPTY flag is needed.
        // After one, pcscd must also count another event: with 5 recorded when the card showed, a
        // reader that still reports 5 has not yet seen that card go.
        const auto deadline = Clock::now() + milliseconds(30000);
        for (;;) {
            const auto state = ReaderEvents();
            if (state && (*state & SCARD_STATE_EMPTY) != 0 &&
                (!inserted_count_ || (*state >> 16) != *inserted_count_)) {
                return true;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

    // The serve log, headed by its path, is added to failure messages.
    std::string Log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return "--- " + log_ + "\n" + text.str();
    }

    pid_t pid_ = -1;
    std::string log_;
    std::optional<unsigned long> inserted_count_;  // pcscd's event count when the card showed
};

}  // namespace

// Each call makes a new setting with no card in it.
std::unique_ptr<Setting> InProcess() {
    return std::make_unique<InProcessSetting>();
}

std::unique_ptr<Setting> ServedThroughPcsc() {
    return std::make_unique<PcscSetting>();
}

// --- the sweep ----------------------------------------------------------------------------------

namespace {

using test::kDefaultPin;

// The same code goes into the baseline card and into every issue that names an issuer code.
constexpr char kIssuerCode[] = "ISSUER01";
constexpr char kNewPin[] = "11223344";
constexpr char kHolder[] = "Tearing Card Holder";
// The longest silence from all channels together before a run is given up and its processes
// killed.
constexpr milliseconds kEventWait(60000);

// A missing file reads as empty bytes, since the failed stream yields no characters.
Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    const Bytes bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Used with " APDU " on the reader library's trace to count the commands it has traced; a missing
// trace gives 0.
size_t CountLines(const std::string& path, const std::string& containing) {
    std::ifstream in(path);
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line.find(containing) != std::string::npos;
    }
    return count;
}

// The card files live in memory where the system offers it: the sweep kills processes, not the
// machine, so what a save's fsync buys is not under test, and without it a sweep runs several
// times faster.
std::string WorkDirectory() {
    // The empty string stands for the system's temporary folder; mkdtemp fills in the XXXXXX of
    // pattern in place.
    for (const char* base : {"/dev/shm", ""}) {
        const fs::path parent = *base != '\0' ? fs::path(base) : fs::temp_directory_path();
        std::string pattern = (parent / "tessera-tearing-XXXXXX").string();
        if (::access(parent.c_str(), W_OK) == 0 && ::mkdtemp(pattern.data()) != nullptr) {
            return pattern;
        }
    }
    ADD_FAILURE() << "no folder for the card files";
    return {};
}

// The edition is loaded once in the test process, on first use, with the environment the sweep has
// set by then.
const test::Api& Issuing() {
    static const test::Api api =
        test::LoadEdition(BuildDir() + "/issuing/" + test::LibraryFileName("Tessera_Dozadu1"));
    return api;
}

const char* OperationName(Operation operation) {
    switch (operation) {
        case Operation::kIssue:
            return "issuing a blank card";
        case Operation::kReissue:
            return "re-issuing an issued card";
        case Operation::kChangePin:
            return "PIN change";
        case Operation::kSign:
            return "signing";
    }
    return "?";
}

// What one run of an operation under the shim saw, and what it left.
struct Run {
    // Set once the chosen event came and the kill was made.
    bool torn = false;
    std::optional<int> operation_status;  // wait status, when it ended by itself
    int commands = 0;                     // answered commands seen
    int saves = 0;                        // saves seen
    Bytes at_stop;                        // the card file at the moment the kill came
    Bytes before_command;                 // ... after the command before the one under way
    int commands_at_stop = 0;             // answered commands seen then
    int traced_commands = -1;             // APDU lines of the reader library's trace then
    // The operation's log, for failure messages.
    std::string output;
};

// Owns one work folder per sweep, removed on destruction, and carries the baseline and the torn
// state from one step of a point to the next.
class Sweeper {
  public:
    Sweeper(Setting& setting, const SweepOptions& options) : setting_(setting), options_(options) {}
    ~Sweeper() {
        if (!dir_.empty()) {
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
        }
    }
    Sweeper(const Sweeper&) = delete;
    Sweeper& operator=(const Sweeper&) = delete;

    SweepSummary Go() {
        const auto start = Clock::now();
        SweepSummary summary;
        ::signal(SIGPIPE, SIG_IGN);
        dir_ = WorkDirectory();
        if (dir_.empty()) {
            return summary;
        }
        card_ = dir_ + "/COM1.card";
        out_ = dir_ + "/out";
        fs::create_directories(out_);
        fs::create_directories(dir_ + "/tmp");
        ::setenv("TESSERA_CARD_DIR", dir_.c_str(), 1);
        for (const auto& [name, value] : setting_.ReaderEnvironment()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        // 1000 random bytes that UseCard signs, and the sign operation too.
        test::WriteFile(out_ + "/data.bin", test::RandomBytes(1000));
        if (!MakeBaseline()) {
            return summary;
        }

        // An untouched run gives the number of commands and saves to sweep over.
        const Run reference = RunOperation(Point::kCommand, INT_MAX);
        setting_.Remove();
        if (!Succeeded(reference, "the untouched run")) {
            return summary;
        }
        summary.commands = reference.commands;
        summary.saves = reference.saves;
        int dealt = 0;
        for (const Point point : {Point::kCommand, Point::kSave}) {
            const int total = point == Point::kCommand ? reference.commands : reference.saves;
            for (int n = 1; n <= total + 1; ++n) {
                // Every stride-th point from 1, plus the last point and one past it: stride 4 and
                // total 10 give 1, 5, 9, 10 and 11.
                const bool chosen = (n - 1) % options_.stride == 0 || n >= total;
                // dealt numbers the chosen points of both kinds together; with 2 shards, shard 0
                // takes the 1st, 3rd, … chosen point and shard 1 the 2nd, 4th, ….
                if (!chosen || dealt++ % options_.shards != options_.shard) {
                    continue;
                }
                SCOPED_TRACE(setting_.Name() + ", " + OperationName(options_.operation) +
                             ", killed at " + (point == Point::kCommand ? "command " : "save ") +
                             std::to_string(n) + " of " + std::to_string(total));
                if (!Restore()) {
                    return summary;
                }
                const Run run = RunOperation(point, n);
                // No event can reach total + 1, so this run must finish untouched; it shows the
                // count did not grow.
                if (n == total + 1) {
                    EXPECT_FALSE(run.torn) << "the run has more commands or saves than before";
                    setting_.Remove();
                    Succeeded(run, "the run past the last point");
                    continue;
                }
                ++summary.kills;
                CheckAfterKill(run, point, n, total);
                RunAgainAndUse(summary);
                // Any failure of the test so far ends the sweep, since the next point starts from
                // whatever this one left.
                if (::testing::Test::HasFailure()) {
                    summary.seconds = Seconds(start);
                    return summary;
                }
            }
        }
        summary.seconds = Seconds(start);
        return summary;
    }

  private:
    static double Seconds(Clock::time_point since) {
        return std::chrono::duration<double>(Clock::now() - since).count();
    }

    // rfind with position 0 is a starts-with test on each name in the work folder.
    std::vector<std::string> Files(const std::string& prefix) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }
    // A save's temporary is "<card>.tmp.XXXXXX", the pattern the shim reports saves for.
    std::vector<std::string> Temporaries() const { return Files("COM1.card.tmp."); }
    bool LockFileThere() const { return fs::exists(card_ + ".lock"); }

    std::vector<std::string> Command(const std::vector<std::string>& operation) const {
        std::vector<std::string> argv = {TESSERA_TEAR_OPERATION};
        argv.insert(argv.end(), operation.begin(), operation.end());
        return argv;
    }

    // "-" issues a blank card; the issuer code re-issues one already issued.
    std::vector<std::string> TornOperation() const {
        switch (options_.operation) {
            case Operation::kIssue:
                return {"issue", "1", "-", kHolder, out_};
            case Operation::kReissue:
                return {"issue", "1", kIssuerCode, kHolder, out_};
            case Operation::kChangePin:
                return {"change-pin", "1", kDefaultPin, kNewPin};
            case Operation::kSign:
                return {"sign", "1", kDefaultPin, out_};
        }
        return {};
    }

    // The trace goes to trace.log, whose APDU lines CheckAfterKill counts; Restore removes it
    // before each run.
    Environment OperationEnvironment() const {
        Environment environment = setting_.ReaderEnvironment();
        environment["TESSERA_CARD_DIR"] = dir_;
        environment["TESSERA_BUILD_DIR"] = BuildDir();
        environment["TESSERA_TRACE"] = dir_ + "/trace.log";
        // A killed run leaves its temporary folders (the certificate's) here, not in /tmp.
        environment["TMPDIR"] = dir_ + "/tmp";
        return environment;
    }

    // Runs an operation to its end, untouched; true when it succeeded.
    bool RunUntouched(const std::vector<std::string>& operation) {
        const std::string log = dir_ + "/operation.log";
        fs::remove(log);
        const pid_t pid = Spawn(Command(operation), OperationEnvironment(), log, nullptr);
        const auto status = Reap(pid);
        const bool ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        EXPECT_TRUE(ok) << "tear_operation " << operation[0] << ": "
                        << (status ? Describe(*status) : "still running after 60 s") << "\n"
                        << ReadText(log);
        return ok;
    }

    // A new card from the tool; for every operation but issuing it is issued once through the
    // setting, and that certificate is kept for UseCard. Both the bytes and the decoded image are
    // kept, for Restore and for the signing check.
    bool MakeBaseline() {
        const std::string command = std::string(TESSERA_CARD_TOOL) + " new " + card_ +
                                    " --kind reader --serial 0102030405060708 --issuer-code " +
                                    kIssuerCode + " --force >/dev/null";
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << command;
            return false;
        }
        if (options_.operation != Operation::kIssue) {
            if (!setting_.Insert(card_, nullptr)) {
                return false;
            }
            const bool issued = RunUntouched({"issue", "1", "-", kHolder, out_});
            setting_.Remove();
            if (!issued) {
                return false;
            }
            certificate_ = ReadBytes(out_ + "/certificate.der");
        }
        baseline_ = ReadBytes(card_);
        baseline_image_ = card::LoadCardFile(card_);
        return true;
    }

    // First checks that the run before left no temporary or lock file, then puts the baseline
    // bytes back with owner-only read and write and drops the trace so the next count starts at
    // zero; false once the test has any failure.
    bool Restore() {
        EXPECT_TRUE(Temporaries().empty()) << "temporary files left over";
        EXPECT_FALSE(LockFileThere()) << "a lock file left over";
        test::WriteFile(card_, baseline_);
        fs::permissions(card_, fs::perms::owner_read | fs::perms::owner_write);
        fs::remove(dir_ + "/trace.log");
        return !::testing::Test::HasFailure();
    }

    // Only an untorn run that exited with 0 counts; the message carries the operation's log.
    bool Succeeded(const Run& run, const char* what) {
        const bool ok = !run.torn && run.operation_status && WIFEXITED(*run.operation_status) &&
                        WEXITSTATUS(*run.operation_status) == 0;
        EXPECT_TRUE(ok) << what << ": "
                        << (run.operation_status ? Describe(*run.operation_status) : "no end")
                        << "\n"
                        << run.output;
        return ok;
    }

    // Runs the operation under the shim and kills the card's process at the n-th command or
    // save (n = INT_MAX: never).
    Run RunOperation(Point point, int n) {
        Run run;
        Channel operation_channel;
        Channel card_channel;
        const bool card_in_operation = setting_.CardInOperation();
        // In-process, the card's channel stays unused; through PC/SC, serve reports its saves on
        // it.
        if (!setting_.Insert(card_, card_in_operation ? nullptr : &card_channel)) {
            return run;
        }
        const std::string log = dir_ + "/operation.log";
        const std::string trace = dir_ + "/trace.log";
        fs::remove(log);
        const pid_t pid =
            Spawn(Command(TornOperation()), OperationEnvironment(), log, &operation_channel);
        std::vector<Channel*> channels = {&operation_channel};
        if (!card_in_operation) {
            channels.push_back(&card_channel);
        }
        // The card file as it was after the last answered command, taken while that process
        // waited; a save in progress must leave the file so.
        Bytes after_last_command = ReadBytes(card_);
        for (;;) {
            const auto next = NextEvent(channels, kEventWait);
            if (!next) {
                ADD_FAILURE() << "no word from the operation or the card for "
                              << kEventWait.count() / 1000 << " s";
                ::kill(pid, SIGKILL);
                Reap(pid);
                setting_.KillCard();
                break;
            }
            auto [channel, event] = *next;
            using Kind = Channel::Event::Kind;
            // The operation's end means it has exited, so it is reaped; the card's end is only
            // expected after the kill.
            if (event.kind == Kind::kEnded) {
                if (channel == &operation_channel) {
                    run.operation_status = Reap(pid);
                    break;
                }
                EXPECT_TRUE(run.torn) << "the card's process ended by itself";
                continue;
            }
            if (event.kind == Kind::kCommand) {
                run.commands = event.number;
            } else {
                run.saves = event.number;
            }
            // Read while the reporting process waits, so it is the card file exactly at this
            // event.
            const Bytes now = ReadBytes(card_);
            const Kind wanted = point == Point::kCommand ? Kind::kCommand : Kind::kSave;
            if (!run.torn && event.kind == wanted && event.number == n) {
                run.torn = true;
                run.at_stop = now;
                run.before_command = after_last_command;
                run.commands_at_stop = run.commands;
                // The trace count at the kill, checked later against the point's number.
                run.traced_commands = static_cast<int>(CountLines(trace, " APDU "));
                // The operation carries the card, so killing it is the tear, and nothing else
                // runs.
                if (card_in_operation) {
                    ::kill(pid, SIGKILL);
                    run.operation_status = Reap(pid);
                    break;
                }
                // Through PC/SC only serve dies; the operation runs on and has to meet the lost
                // card.
                setting_.KillCard();
                if (channel == &card_channel) {
                    // The save's process is dead, so there is no go-ahead to give.
                    continue;  // the stopped save never answers
                }
            }
            // Updated after the check, so before_command holds the file after the command before
            // the chosen one.
            if (event.kind == Kind::kCommand) {
                after_last_command = now;
            }
            // Releases the process that reported; a dead one makes the write fail and Go ignores
            // it.
            channel->Go();
        }
        run.output = ReadText(log);
        // An untouched run keeps the card file as the operation finished it.
        if (!run.torn) {
            run.at_stop = ReadBytes(card_);
        }
        return run;
    }

    // After a kill, the card file must be the one at the kill, must load and be shown, and must
    // hold only what a killed save leaves. The operation's status must match where the card lived.
    void CheckAfterKill(const Run& run, Point point, int n, int total) {
        ASSERT_TRUE(run.torn);
        SCOPED_TRACE(point == Point::kSave
                         ? "the save of command " + std::to_string(run.commands_at_stop + 1)
                         : std::string("after the card's answer"));
        ASSERT_TRUE(run.operation_status.has_value()) << "the operation did not end";
        const int status = *run.operation_status;
        // In-process the operation died with the card. Through PC/SC it must exit 1 whenever the
        // card went before its last answer; after that answer its status is not checked.
        if (setting_.CardInOperation()) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << Describe(status);
        } else if (point == Point::kSave || n < total) {
            // The card went before the operation's last answer: the operation must say so.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
                << "the operation ended with " << Describe(status)
                << " although its card was killed\n"
                << run.output;
        }
        // The kill comes right at the chosen point: at a command the reader library has traced
        // n answers; a save comes before its own command's answer.
        EXPECT_EQ(run.traced_commands, point == Point::kCommand ? n : run.commands_at_stop);

        // Read again after the operation has ended, so nothing it did after the kill reached the
        // file.
        const Bytes file = ReadBytes(card_);
        EXPECT_EQ(file, run.at_stop) << "the card file changed after the kill";
        // A save stopped before its rename must leave the card as it was after the previous
        // command.
        if (point == Point::kSave) {
            EXPECT_EQ(run.at_stop, run.before_command)
                << "a save in progress changed the card file before its rename";
        }
        card::CardImage image;
        try {
            image = card::LoadCardFile(card_);
        } catch (const card::CardFileError& e) {
            ADD_FAILURE() << "the card file does not load: " << e.what();
            return;
        }
        const std::string show =
            std::string(TESSERA_CARD_TOOL) + " show " + card_ + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(show.c_str()), 0) << "tessera-card show refuses the card";
        // Kept for StepsAgain, which is called after this check.
        torn_image_ = image;

        const auto temporaries = Temporaries();
        if (point == Point::kSave) {
            // The killed save leaves its temporary file: the whole new card, never renamed.
            ASSERT_EQ(temporaries.size(), 1u);
            try {
                const card::CardImage next =
                    card::DecodeCardFile(ReadBytes(dir_ + "/" + temporaries[0]));
                EXPECT_NE(next, image) << "the interrupted save held nothing new";
            } catch (const card::CardFileError& e) {
                ADD_FAILURE() << "the temporary file is not a whole card: " << e.what();
            }
        } else {
            EXPECT_TRUE(temporaries.empty());
        }
        // The lock file of a killed holder stays in the folder until the next use of the card.
        EXPECT_TRUE(LockFileThere()) << "the killed holder's lock file is expected to stay";
    }

    // The steps that bring the operation about from the state the kill left: what an
    // application does that finds the card so.
    std::vector<std::vector<std::string>> StepsAgain() {
        const card::CardImage& image = torn_image_;
        switch (options_.operation) {
            case Operation::kIssue:
            case Operation::kReissue:
                // A closed card is issued again with its issuer code; a card whose issuing
                // stopped after it had files is formatted first (the card refuses to create
                // them twice); any other card is issued as a blank one.
                if (image.issuing_state == card::issuing::kClosed) {
                    return {{"issue", "1", kIssuerCode, kHolder, out_}};
                }
                // kPrepared with a master file is the card whose issuing stopped after creating
                // files; its files must be wiped by format before it can be issued.
                if (image.issuing_state == card::issuing::kPrepared && image.master_file) {
                    return {{"format", "1"}, {"issue", "1", "-", kHolder, out_}};
                }
                return {{"issue", "1", "-", kHolder, out_}};
            case Operation::kChangePin: {
                // The user PIN is key 0x02; it must be the old or the new one, never a mix.
                const auto key = image.keys.find(0x02);
                if (key == image.keys.end()) {
                    ADD_FAILURE() << "the card lost its user PIN";
                    return {};
                }
                // The stored PIN bytes as text, so the rerun starts from whichever PIN the card
                // now holds.
                const std::string value(key->second.value.begin(), key->second.value.end());
                EXPECT_TRUE(value == kDefaultPin || value == kNewPin)
                    << "user PIN neither the old nor the new one";
                // The kill must not have cost a try of the PIN.
                EXPECT_EQ(key->second.tries_left, card::kMaxTries);
                return {{"change-pin", "1", value, kNewPin}};
            }
            case Operation::kSign:
                // Signing must leave the decoded card as the baseline had it.
                EXPECT_EQ(image, baseline_image_) << "signing changed the card";
                return {{"sign", "1", kDefaultPin, out_}};
        }
        return {};
    }

    // Names the rerun, for example "format + issue", "issue with the issuer code" or "change-pin
    // from the new PIN", and counts it. Then it runs the steps on the card without the shim and
    // uses the card when all of them succeed.
    void RunAgainAndUse(SweepSummary& summary) {
        const auto steps = StepsAgain();
        ASSERT_FALSE(steps.empty());
        std::string description;
        for (const auto& step : steps) {
            description += (description.empty() ? "" : " + ") + step[0];
            if (step[0] == "issue" && step[2] != "-") {
                description += " with the issuer code";
            }
            if (step[0] == "change-pin") {
                description += step[2] == kDefaultPin ? " from the old PIN" : " from the new PIN";
            }
        }
        ++summary.reruns[description];
        // No channel: the rerun's serve runs without the shim.
        ASSERT_TRUE(setting_.Insert(card_, nullptr));
        if (!setting_.CardInOperation()) {
            // The card's new process took the card and with it removed the stale temporary.
            EXPECT_TRUE(Temporaries().empty()) << "a stale temporary file survived serve";
        }
        bool ok = true;
        for (const auto& step : steps) {
            // A failed step stops the ones after it, and UseCard is skipped.
            ok = ok && RunUntouched(step);
        }
        if (ok) {
            UseCard();
        }
        // Letting the card go must leave neither a temporary nor a lock file.
        setting_.Remove();
        EXPECT_TRUE(Temporaries().empty()) << "stale temporary files after the card's next use";
        EXPECT_FALSE(LockFileThere()) << "a lock file stays after the card was let go";
    }

    // The card works as the operation left it: the PIN verifies, a signature verifies with the
    // key of the card's certificate.
    void UseCard() {
        const test::Api& api = Issuing();
        const bool pin_changed = options_.operation == Operation::kChangePin;
        const char* pin_text = pin_changed ? kNewPin : kDefaultPin;
        const auto* pin = reinterpret_cast<const uint8_t*>(pin_text);
        int32_t handle = 0;
        ASSERT_EQ(api.InitEnv1(1, &handle), 0);
        if (pin_changed) {
            // After a PIN change the old PIN must be refused.
            EXPECT_EQ(api.VerifyPin1(handle, 0, reinterpret_cast<const uint8_t*>(kDefaultPin), 0),
                      3)
                << "the old PIN still works";
        }
        EXPECT_EQ(api.VerifyPin1(handle, 0, pin, 0), 0);
        // The buffer is 2048 bytes; the call reports the length, and the certificate is cut to it.
        Bytes certificate(2048, 0);
        uint32_t length = 0;
        EXPECT_EQ(api.GetSignCert1(handle, certificate.data(), &length), 0);
        certificate.resize(length);
        const bool issued_again =
            options_.operation == Operation::kIssue || options_.operation == Operation::kReissue;
        // An issue writes its certificate to the out folder; every other operation keeps the
        // certificate MakeBaseline issued.
        const Bytes expected = issued_again ? ReadBytes(out_ + "/certificate.der") : certificate_;
        EXPECT_EQ(test::ToHex(certificate), test::ToHex(expected));
        Bytes key(200, 0);
        // 200 bytes are offered in key_length, and the call sets the length written.
        uint32_t key_length = 200;
        EXPECT_EQ(api.UsrPubKey1(certificate.data(), key.data(), &key_length), 0);
        key.resize(key_length);
        if (issued_again) {
            EXPECT_EQ(test::ToHex(key), test::ToHex(ReadBytes(out_ + "/public_key.der")));
        }
        const Bytes data = ReadBytes(out_ + "/data.bin");
        Bytes signature(128, 0);
        uint32_t signature_length = 128;
        EXPECT_EQ(api.SignProc1(handle, 0, data.data(), static_cast<uint32_t>(data.size()),
                                signature.data(), &signature_length, pin),
                  0);
        EXPECT_EQ(api.ClearEnv1(&handle), 0);
        std::vector<Bytes> signatures = {signature};
        if (options_.operation == Operation::kSign) {
            // The sign operation's rerun wrote its own signature, which must verify with the same
            // key as the one made here.
            signatures.push_back(ReadBytes(out_ + "/signature.bin"));  // the rerun's own
        }
        for (const Bytes& s : signatures) {
            EXPECT_EQ(api.VerifyProc1(0, 0, key.data(), static_cast<uint32_t>(key.size()),
                                      data.data(), static_cast<uint32_t>(data.size()), s.data(),
                                      static_cast<uint32_t>(s.size())),
                      0);
            // A second check of each signature, outside the edition.
            EXPECT_TRUE(test::VerifiedElsewhere(test::SpkiFromDerPublicKey(key), data, s));
        }
    }

    // A reference: the setting must outlive the sweeper, which Sweep ensures.
    Setting& setting_;
    SweepOptions options_;
    std::string dir_;
    std::string card_;
    std::string out_;
    Bytes baseline_;
    card::CardImage baseline_image_;
    // Set by CheckAfterKill and read by StepsAgain in the same point.
    card::CardImage torn_image_;
    // Empty when the operation is issuing, where UseCard reads the new certificate instead.
    Bytes certificate_;
};

}  // namespace

// Runs the sweep and prints one line, such as "[ tearing ] PC/SC, signing (part 2 of 4): 12
// commands, 3 saves; 5 kills in 3.2 s; run again: sign 5x".
SweepSummary Sweep(Setting& setting, const SweepOptions& options) {
    Sweeper sweeper(setting, options);
    const SweepSummary summary = sweeper.Go();
    std::string reruns;
    for (const auto& [steps, count] : summary.reruns) {
        reruns += (reruns.empty() ? "" : ", ") + steps + " " + std::to_string(count) + "x";
    }
    // Shard numbers start at 0 but are printed from 1, so shard 1 of 4 shows as "part 2 of 4".
    const std::string part = options.shards > 1 ? " (part " + std::to_string(options.shard + 1) +
                                                      " of " + std::to_string(options.shards) + ")"
                                                : std::string();
    std::printf("[ tearing ] %s, %s%s: %d commands, %d saves; %d kills in %.1f s; run again: %s\n",
                setting.Name().c_str(), OperationName(options.operation), part.c_str(),
                summary.commands, summary.saves, summary.kills, summary.seconds, reruns.c_str());
    std::fflush(stdout);
    return summary;
}

}  // namespace tessera::tearing
