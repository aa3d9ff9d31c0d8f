/*
 * Runs the tool under test as a child process and hands back its exit status and output. Start
 * builds the command line and environment, then spawns the tool with its standard input, output
 * and error tied to files in the work folder named by a per-run tag. Wait reaps the child and only
 * then reads the two output files into an Outcome. Run and RunPiped pair the two and differ in
 * whether input comes from a file or a named pipe. RunProgram spawns helper commands the same way,
 * and TempFolder gives each test a unique folder that is removed when it goes out of scope.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

// The process environment, which Environment and RunProgram copy into the child's environment.
extern char** environ;

namespace tessera::tool_test {
namespace {

// Throws when the variable is unset or empty, so a test started outside CTest stops with a clear
// message.
std::string Required(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(name) + " is not set (run the test through CTest)");
    }
    return value;
}

// The pointers point into the strings themselves, so the strings must stay unchanged while the
// pointers are used; the closing null ends the list, as exec-style calls need.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Starts args[0] in dir with the given files as its standard streams and returns its pid without
// waiting; only a failure of posix_spawn itself throws.
pid_t Spawn(const std::vector<std::string>& args, std::vector<std::string> environment,
            const std::string& dir, const std::string& in, const std::string& out,
            const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, fd 0 is the input file opened read-only, and fds 1 and 2 are created or
    // emptied with mode 0600.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program runs in the work folder: posix_spawn has no portable chdir, so go through sh.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    auto argv_pointers = Pointers(argv);
    auto env_pointers = Pointers(environment);
    // A session of its own: no controlling terminal, so a missing PIN cannot turn into a prompt
    // that waits for ever.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Signals in their default state, whatever this process or its starter ignores: the
    // tests send the program SIGINT and break its pipes.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : {SIGINT, SIGPIPE, SIGTERM, SIGHUP}) {
        sigaddset(&defaults, signal_number);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Both flags are needed: SETSID gives the child a new session, and SETSIGDEF makes the default
    // set above take effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv_pointers.data(),
                                    env_pointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

// Retries the wait while a signal interrupts it. It returns the exit code, e.g. 2 for exit(2), or
// -1 when the wait fails or a signal ended the child.
int Collect(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TempFolder::TempFolder(const std::string& tag) {
    // Uses TMPDIR when it is set and /tmp otherwise; mkdtemp fills in the six X characters in
    // place and creates the folder with mode 0700.
    std::string base = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    std::string pattern = base + "/tessera-tool-test-" + tag + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // Setting TESSERA_KEEP_TEST_FILES keeps the folder for inspection. Removal errors are ignored,
    // so the destructor does not throw.
    if (std::getenv("TESSERA_KEEP_TEST_FILES") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::string ReadText(const std::string& path) {
    // Reads in binary mode; a file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    // Replaces the whole file; a failure to open or write it is not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::string ToolPath() {
    return Required("TESSERA_TOOL");
}

std::string SourceDir() {
    return Required("TESSERA_SOURCE_DIR");
}

Tool::Tool(const std::string& work_dir) : work_(work_dir) {
    // Creates the card and system folders that Environment later points TESSERA_CARD_DIR and
    // TESSERA_SYSTEM_DIR at.
    std::filesystem::create_directories(cards());
    std::filesystem::create_directories(system());
}

std::vector<std::string> Tool::Environment(const Env& extra) const {
    // Nothing of the caller's environment that would steer the tool leaks in: the tool must
    // find its libraries and take its PINs the way a person's shell gives them.
    static const std::set<std::string> kDropped = {
        "LD_LIBRARY_PATH",     "TESSERA_PIN",        "TESSERA_NEW_PIN",
        "TESSERA_UNLOCK_CODE", "TESSERA_TRACE",      "TESSERA_READER",
        "TESSERA_CARD_DIR",    "TESSERA_SYSTEM_DIR", "TESSERA_TOOL_RESTARTED"};
    // Later layers win: first the inherited environment without the dropped names, then the card
    // folder, system folder and virtual reader, then this Tool's env, then extra. An empty value
    // removes the name; for example, {"TESSERA_READER", ""} leaves the tool without that variable.
    // Entries without '=' are skipped, and the result is sorted by name.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (eq != std::string::npos && kDropped.count(name) == 0) {
            all[name] = entry.substr(eq + 1);
        }
    }
    all["TESSERA_CARD_DIR"] = cards();
    all["TESSERA_SYSTEM_DIR"] = system();
    all["TESSERA_READER"] = "virtual";
    for (const Env* overrides : {&env, &extra}) {
        for (const auto& [name, value] : *overrides) {
            if (value.empty()) {
                all.erase(name);
            } else {
                all[name] = value;
            }
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : all) {
        out.push_back(name + "=" + value);
    }
    return out;
}

Outcome Tool::Run(const std::vector<std::string>& args, const std::string& input,
                  const Env& extra) const {
    // The counter is shared by every Tool in the process, so each run gets fresh .in, .out and
    // .err files, e.g. run1, then run2.
    static int counter = 0;
    const std::string tag = "run" + std::to_string(++counter);
    // The input file is written before Start, which creates an empty one only when none exists.
    WriteText(work_ + "/" + tag + ".in", input);
    return Wait(Start(args, tag, extra), tag);
}

Outcome Tool::RunPiped(const std::vector<std::string>& args, const std::string& input,
                       const Env& extra) const {
    // A program that stops reading must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    static int counter = 0;
    const std::string tag = "piped" + std::to_string(++counter);
    const std::string fifo = work_ + "/" + tag + ".in";
    // Throws if the pipe cannot be made, for instance when the name already exists.
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo failed");
    }
    // Both ends open here first, so that neither this process nor the program's start (which
    // holds this process until it has opened its standard input) waits for the other.
    // Not inherited: the program must see the end of its input when this process closes it.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    const pid_t pid = Start(args, tag, extra);
    // Once Start returns, the program holds its own read end, so this one can go; after that, a
    // program that closes its end makes the writes fail.
    if (reader >= 0) {
        ::close(reader);
    }
    if (fd >= 0) {
        size_t written = 0;
        while (written < input.size()) {
            const ssize_t n = ::write(fd, input.data() + written, input.size() - written);
            // A write that fails, e.g. because the program stopped reading, ends the loop, and the
            // rest of the input is dropped.
            if (n <= 0) {
                break;
            }
            written += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    // Closing the write end above gave the program end of input, so a program that reads to the
    // end does not keep Wait waiting.
    return Wait(pid, tag);
}

pid_t Tool::Start(const std::vector<std::string>& args, const std::string& tag,
                  const Env& extra) const {
    std::vector<std::string> argv = {ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string in = work_ + "/" + tag + ".in";
    // A FIFO made by RunPiped or a file written by Run already exists and is kept; otherwise the
    // program gets empty input.
    if (!Exists(in)) {
        WriteText(in, "");
    }
    return Spawn(argv, Environment(extra), work_, in, work_ + "/" + tag + ".out",
                 work_ + "/" + tag + ".err");
}

Outcome Tool::Wait(pid_t pid, const std::string& tag) const {
    Outcome outcome;
    // The output files are read only after the child has ended, so they hold everything it wrote.
    outcome.status = Collect(pid);
    outcome.out = ReadText(work_ + "/" + tag + ".out");
    outcome.err = ReadText(work_ + "/" + tag + ".err");
    return outcome;
}

// Helper commands get this process's whole environment, unfiltered, and /dev/null as input. Their
// output goes to program.log and program.log.err in dir, overwritten on each call. Returns true
// only on exit status 0.
bool RunProgram(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    const std::string log = dir + "/program.log";
    const pid_t pid = Spawn(args, environment, dir, "/dev/null", log, log + ".err");
    return Collect(pid) == 0;
}

}  // namespace tessera::tool_test
