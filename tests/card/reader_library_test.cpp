// The reader libraries libtessera.so and libOrrinUsbToken.so, loaded with dlopen as the product
// loads them, over card files in a temporary card directory.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <string>

#include "fixtures.h"
#include "support/temp_dir.h"
#include "tessera/card/card_file.h"
#include "tessera/card/status.h"
#include "tessera/reader_library.h"

#ifndef TESSERA_VIRTUAL_READER_DIR
#error "the build names the folder of the virtual reader libraries"
#endif
#ifndef TESSERA_READER_CLIENT
#error "the build names the reader_client program"
#endif

extern char** environ;

namespace tessera::card::test {
namespace {

// One reader library, loaded by path; each library holds its own open cards, so the two of them
// stand for two processes sharing the card files.
class Library {
  public:
    explicit Library(const char* stem) {
        const std::string path = std::string(TESSERA_VIRTUAL_READER_DIR) + "/lib" + stem + ".so";
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            ADD_FAILURE() << ::dlerror();
            return;
        }
        open = Resolve<CT_open_fn>("CT_open");
        close = Resolve<CT_close_fn>("CT_close");
        reset = Resolve<CT_reset_fn>("CT_reset");
        icc_reset = Resolve<ICC_reset_fn>("ICC_reset");
        apdu = Resolve<ICC_tsi_api_fn>("ICC_tsi_api");
        des = Resolve<DesEncrypt_fn>("DesEncrypt");
    }
    ~Library() = default;  // kept loaded: the libraries stay for the whole test program

    CT_open_fn open = nullptr;
    CT_close_fn close = nullptr;
    CT_reset_fn reset = nullptr;
    ICC_reset_fn icc_reset = nullptr;
    ICC_tsi_api_fn apdu = nullptr;
    DesEncrypt_fn des = nullptr;

  private:
    template <typename Fn>
    Fn Resolve(const char* name) {
        void* symbol = ::dlsym(handle_, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<Fn>(symbol);
    }
    void* handle_ = nullptr;
};

Library& Tessera() {
    static Library library("tessera");
    return library;
}
Library& Orrin() {
    static Library library("OrrinUsbToken");
    return library;
}

// The card behind a handle of one library, as a test transport.
class LibraryTransport final : public Transport {
  public:
    LibraryTransport(Library& library, int32_t handle) : lib_(library), handle_(handle) {}
    Bytes Reset() override {
        uint8_t length = 0;
        uint8_t data[200];
        EXPECT_EQ(lib_.icc_reset(handle_, &length, data), 0x9000);
        return Bytes(data, data + length);
    }
    Answer Send(const Bytes& command, uint8_t room = 200) override {
        uint8_t response[200];
        uint8_t length = room;
        const int32_t sw = lib_.apdu(handle_, static_cast<uint32_t>(command.size()), command.data(),
                                     &length, response);
        return Answer{static_cast<uint16_t>(sw), Bytes(response, response + length)};
    }
    using Transport::Send;

  private:
    Library& lib_;
    int32_t handle_;
};

// Another process using a reader library (support/reader_client.cpp), with its standard input
// and output on pipes.  It inherits the environment, so the card folder is the test's.
class Client {
  public:
    Client(const char* library_stem, const std::string& port, std::vector<std::string> args) {
        std::signal(SIGPIPE, SIG_IGN);
        args.insert(
            args.begin(),
            {TESSERA_READER_CLIENT,
             std::string(TESSERA_VIRTUAL_READER_DIR) + "/lib" + library_stem + ".so", port});
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Client() {
        EndInput();
        if (from_ >= 0) {
            ::close(from_);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Tell(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void EndInput() {
        if (to_ >= 0) {
            ::close(to_);
            to_ = -1;
        }
    }
    // The next line of output without its newline; "" when none came within 10 s.
    std::string Line() {
        std::string line;
        char c = 0;
        while (Readable() && ::read(from_, &c, 1) == 1) {
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return "";
    }
    // Every line until the end of the output, then the exit status (-1 when it did not end).
    std::vector<std::string> Rest(int& status) {
        std::vector<std::string> lines;
        for (std::string line = Line(); !line.empty(); line = Line()) {
            lines.push_back(line);
        }
        int raw = 0;
        status = ::waitpid(pid_, &raw, 0) == pid_ && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        pid_ = -1;
        return lines;
    }

  private:
    bool Readable() const {
        pollfd p{from_, POLLIN, 0};
        return ::poll(&p, 1, 10000) == 1;
    }
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

class ReaderLibrary : public ::testing::Test {
  protected:
    ReaderLibrary() {
        ::setenv("TESSERA_CARD_DIR", dir.path().c_str(), 1);
        ::unsetenv("TESSERA_READER");
        ::unsetenv("TESSERA_TRACE");
    }
    ~ReaderLibrary() override { ::unsetenv("TESSERA_TRACE"); }

    std::string CardPath(int port) const {
        return dir.File("COM" + std::to_string(port) + ".card");
    }
    void PutCard(int port, const CardImage& image) { SaveCardFile(CardPath(port), image); }

    TempDir dir;
};

TEST_F(ReaderLibrary, OpenNeedsACardFileAndAPortName) {
    EXPECT_EQ(Tessera().open("COM1"), 0);
    PutCard(1, BlankImage());
    for (const char* bad : {"COM", "COM0", "COM01", "COM1 ", "com1", "LPT1", "COM256", ""}) {
        EXPECT_EQ(Tessera().open(bad), 0) << bad;
    }
    EXPECT_EQ(Tessera().open(nullptr), 0);
    const int32_t handle = Tessera().open("COM1");
    EXPECT_GT(handle, 0);
    EXPECT_EQ(Tessera().close(handle), 0);
}

TEST_F(ReaderLibrary, BackendSettingIsCheckedAtOpen) {
    PutCard(1, BlankImage());
    // A PC/SC reader that does not exist fails whether or not a PC/SC service runs.
    for (const char* setting : {"bogus", "pcsc:no reader is named like this", "VIRTUAL"}) {
        ::setenv("TESSERA_READER", setting, 1);
        EXPECT_EQ(Tessera().open("COM1"), 0) << setting;
        EXPECT_EQ(Orrin().open("COM1"), 0) << setting;
    }
    ::setenv("TESSERA_READER", "virtual", 1);
    const int32_t handle = Tessera().open("COM1");
    EXPECT_NE(handle, 0);
    Tessera().close(handle);
}

TEST_F(ReaderLibrary, HandlesAreSmallAndUnknownHandlesFail) {
    PutCard(1, BlankImage());
    PutCard(2, BlankImage(CardKind::kUsbToken));
    const int32_t a = Tessera().open("COM1");
    const int32_t b = Tessera().open("COM2");
    EXPECT_GE(a, 1);
    EXPECT_LE(a, 64);
    EXPECT_GE(b, 1);
    EXPECT_LE(b, 64);
    EXPECT_NE(a, b);
    EXPECT_EQ(Tessera().reset(a), 0x9000);
    EXPECT_EQ(Tessera().close(a), 0);
    EXPECT_NE(Tessera().close(a), 0);
    EXPECT_NE(Tessera().close(999), 0);
    EXPECT_NE(Tessera().reset(999), 0x9000);
    uint8_t length = 200;
    uint8_t buffer[200];
    EXPECT_NE(Tessera().icc_reset(999, &length, buffer), 0x9000);
    const uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    EXPECT_NE(Tessera().apdu(999, 5, command, &length, buffer), 0x9000);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(Tessera().close(b), 0);
}

TEST_F(ReaderLibrary, ResetGivesTheCardsResetData) {
    PutCard(3, BlankImage(CardKind::kUsbToken));
    const int32_t handle = Orrin().open("COM3");
    ASSERT_NE(handle, 0);
    uint8_t length = 0;
    uint8_t data[200];
    ASSERT_EQ(Orrin().icc_reset(handle, &length, data), 0x9000);
    EXPECT_EQ(Hex(Bytes(data, data + length)), "3B7011001032547698BADCFE");
    Orrin().close(handle);
}

TEST_F(ReaderLibrary, AnswerLongerThanTheRoomIsAnErrorNotAnOverrun) {
    PutCard(1, IssuedImage());
    const int32_t handle = Tessera().open("COM1");
    ASSERT_NE(handle, 0);
    struct Case {
        const char* command;
        uint8_t room;
        uint16_t sw;
        uint8_t length;
    };
    const Case cases[] = {
        {"0084000010", 8, 0x6700, 0},    // 16 bytes into 8
        {"80D8620084", 131, 0x6700, 0},  // 132-byte public key into 131
        {"80D8620084", 132, 0x9000, 132}, {"0084000008", 8, 0x9000, 8},
        {"80D8620084", 255, 0x9000, 132},  // more room than the buffer is still 200
    };
    for (const Case& c : cases) {
        uint8_t buffer[256];
        std::fill(std::begin(buffer), std::end(buffer), 0xEE);
        uint8_t length = c.room;
        const Bytes command = H(c.command);
        EXPECT_EQ(Tessera().apdu(handle, static_cast<uint32_t>(command.size()), command.data(),
                                 &length, buffer),
                  c.sw)
            << c.command << " room " << int(c.room);
        EXPECT_EQ(length, c.length) << c.command;
        EXPECT_TRUE(std::all_of(buffer + c.length, buffer + 256, [](uint8_t b) {
            return b == 0xEE;
        })) << c.command;
    }
    uint8_t length = 200;
    uint8_t buffer[200];
    const Bytes huge(300, 0x00);
    EXPECT_EQ(Tessera().apdu(handle, 300, huge.data(), &length, buffer), 0x6700);
    Tessera().close(handle);
}

TEST_F(ReaderLibrary, CardStateSurvivesBetweenLibrariesAndReopening) {
    PutCard(1, IssuedImage());
    const int32_t first = Orrin().open("COM1");
    ASSERT_NE(first, 0);
    LibraryTransport token(Orrin(), first);
    token.Reset();
    EXPECT_EQ(token.Send(VerifyUserPin(kWrongPin)).sw, 0x63C2);
    // Each library holds its own open cards, so the two stand for two processes: while one has
    // the card, the other cannot open it.
    EXPECT_EQ(Tessera().open("COM1"), 0);
    EXPECT_EQ(Orrin().close(first), 0);

    const int32_t watcher = Tessera().open("COM1");
    ASSERT_NE(watcher, 0);
    LibraryTransport watching(Tessera(), watcher);
    watching.Reset();
    EXPECT_EQ(watching.Send("0020008200").sw, 0x63C2);
    EXPECT_EQ(watching.Send(VerifyUserPin(kWrongPin)).sw, 0x63C1);
    // A card file replaced under an open handle (tessera-card new --force) answers from the
    // next card reset on.
    CardImage replaced = IssuedImage();
    replaced.keys.at(0x02).tries_left = 3;
    PutCard(1, replaced);
    EXPECT_EQ(watching.Send("0020008200").sw, 0x63C1);
    watching.Reset();
    EXPECT_EQ(watching.Send("0020008200").sw, 0x63C3);
    EXPECT_EQ(watching.Send(VerifyUserPin(kWrongPin)).sw, 0x63C2);
    EXPECT_EQ(Tessera().close(watcher), 0);

    EXPECT_EQ(LoadCardFile(CardPath(1)).keys.at(0x02).tries_left, 2);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"COM1.card"});
}

// A card serves one process at a time: two processes trying wrong PINs at once get three tries
// in all, not three each, whatever the interleaving.
TEST_F(ReaderLibrary, TwoProcessesGetThreeWrongPinTriesInAll) {
    for (int round = 0; round < 4; ++round) {
        PutCard(1, IssuedImage());
        Client a("tessera", "COM1", {"hammer", "6"});
        Client b("OrrinUsbToken", "COM1", {"hammer", "6"});
        a.Tell("go");
        b.Tell("go");
        int status_a = -1;
        int status_b = -1;
        std::vector<std::string> answers = a.Rest(status_a);
        const std::vector<std::string> more = b.Rest(status_b);
        answers.insert(answers.end(), more.begin(), more.end());
        EXPECT_EQ(status_a, 0);
        EXPECT_EQ(status_b, 0);
        EXPECT_EQ(answers.size(), 12u);
        std::map<std::string, int> count;
        for (const std::string& answer : answers) {
            ++count[answer];
        }
        std::string seen;
        for (const auto& [answer, n] : count) {
            seen += answer + " x" + std::to_string(n) + "; ";
        }
        // The first wrong PIN answers 63C2, the second 63C1, the third and every later one 6983.
        EXPECT_EQ(count["63C2"], 1) << "round " << round << ": " << seen;
        EXPECT_EQ(count["63C1"], 1) << "round " << round << ": " << seen;
        EXPECT_EQ(count["63C2"] + count["63C1"] + count["6983"] + count["not opened"],
                  static_cast<int>(answers.size()))
            << "round " << round << ": " << seen;
        EXPECT_EQ(LoadCardFile(CardPath(1)).keys.at(0x02).tries_left, 0);
    }
}

// While a process has the card, another one's CT_open fails after a short wait; handles of one
// process share the card, and it is free again when the last of them closes.
TEST_F(ReaderLibrary, ACardHeldByOneProcessIsBusyForAnother) {
    using namespace std::chrono_literals;
    PutCard(1, IssuedImage());
    Client holder("OrrinUsbToken", "COM1", {"hold"});
    ASSERT_EQ(holder.Line(), "open");

    TempDir trace_dir;
    const std::string trace = trace_dir.File("trace.log");
    ::setenv("TESSERA_TRACE", trace.c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Tessera().open("COM1"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ::unsetenv("TESSERA_TRACE");
    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::regex_search(text, std::regex("CT_open failed: .*COM1\\.card: card busy")))
        << text;

    holder.Tell("close");
    EXPECT_EQ(holder.Line(), "closed");

    // Then this process: two handles, and an open and close on the port (as an identify does)
    // while they are open.
    const int32_t first = Tessera().open("COM1");
    const int32_t second = Tessera().open("COM1");
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    const int32_t identify = Tessera().open("COM1");
    ASSERT_NE(identify, 0);
    EXPECT_EQ(Tessera().close(identify), 0);
    EXPECT_EQ(Tessera().close(first), 0);
    {
        Client other("tessera", "COM1", {"hold"});
        EXPECT_EQ(other.Line(), "not opened");
    }
    EXPECT_EQ(Tessera().close(second), 0);
    {
        Client other("tessera", "COM1", {"hold"});
        EXPECT_EQ(other.Line(), "open");
        other.EndInput();
        EXPECT_EQ(other.Line(), "closed");
    }
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"COM1.card"});
}

// A save killed between writing its temporary file and the rename leaves a full copy of the card,
// secrets included; the next open of that card removes such files, and only such files.
TEST_F(ReaderLibrary, OpeningTheCardRemovesTemporaryFilesOfKilledSaves) {
    PutCard(1, IssuedImage());
    const Bytes copy = ReadBytes(CardPath(1));
    const std::vector<std::string> stale = {"COM1.card.tmp.a1B2c3", "COM1.card.tmp.ZZZZZZ",
                                            "COM1.card.tmp.000000"};
    for (const std::string& name : stale) {
        WriteBytes(dir.File(name), name == stale.back() ? Bytes{} : copy);
    }
    std::vector<std::string> kept = {
        "COM1.card",
        "COM1.card.tmp.abcde",    // not the name of a temporary file
        "COM1.card.tmp.abcdefg",  // nor this
        "COM1.card.tmp.a1B2c3.old",
        "COM1.card.bak",
        "COM11.card.tmp.a1B2c3",  // another card's
        "COM2.card.tmp.a1B2c3",
        "notes.txt",
    };
    for (const std::string& name : kept) {
        if (name != "COM1.card") {
            WriteBytes(dir.File(name), copy);
        }
    }
    // A save in progress holds a lock on its temporary file until the rename.
    kept.push_back("COM1.card.tmp.InUse0");
    const int in_use =
        ::open(dir.File("COM1.card.tmp.InUse0").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(in_use, 0);
    ASSERT_EQ(::flock(in_use, LOCK_EX), 0);
    // Names that fit but are no files of a save.
    kept.push_back("COM1.card.tmp.folder");
    std::filesystem::create_directory(dir.File("COM1.card.tmp.folder"));
    kept.push_back("COM1.card.tmp.link00");
    std::filesystem::create_symlink("notes.txt", dir.File("COM1.card.tmp.link00"));
    std::sort(kept.begin(), kept.end());

    const int32_t handle = Tessera().open("COM1");
    ASSERT_NE(handle, 0);
    EXPECT_EQ(Tessera().close(handle), 0);
    EXPECT_EQ(dir.Names(), kept);
    EXPECT_EQ(ReadBytes(dir.File("notes.txt")), copy);
    ::close(in_use);
}

TEST_F(ReaderLibrary, DamagedCardFileIsRefusedAndLeftAlone) {
    const Bytes good = EncodeCardFile(BlankImage());
    const Bytes truncated(good.begin(), good.end() - 10);
    WriteBytes(CardPath(1), truncated);
    EXPECT_EQ(Tessera().open("COM1"), 0);
    EXPECT_EQ(ReadBytes(CardPath(1)), truncated);
}

TEST_F(ReaderLibrary, TwoHandlesOnOnePortShareTheCard) {
    PutCard(1, IssuedImage());
    const int32_t first = Tessera().open("COM1");
    const int32_t second = Tessera().open("COM1");
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    ASSERT_NE(first, second);
    LibraryTransport a(Tessera(), first);
    LibraryTransport b(Tessera(), second);
    a.Reset();
    ASSERT_EQ(a.Send(cmd::kVerifyAppPin).sw, 0x9000);
    ASSERT_EQ(b.Send("00A40000021007").sw, 0x9000);
    EXPECT_EQ(b.Send("00B0000004").sw, 0x9000);  // the PIN verified through the first handle
    EXPECT_EQ(Tessera().close(first), 0);
    EXPECT_EQ(b.Send("00B0000004").sw, 0x9000);  // closing one handle leaves the other working
    std::filesystem::remove(CardPath(1));
    EXPECT_EQ(Tessera().open("COM1"), 0);  // no card file, no new handle
    EXPECT_EQ(Tessera().close(second), 0);
}

// Opening a FIFO for reading waits for a writer; the card file is checked without waiting, or
// the call would hang and hold the library's lock for good.
TEST_F(ReaderLibrary, FifoInPlaceOfTheCardFileFailsAtOnce) {
    using namespace std::chrono_literals;
    // Runs a library call with a time limit; a call stuck on the FIFO is freed by opening its
    // writing end, so that a failing test still ends.
    const auto promptly = [](const std::string& fifo, auto call) {
        auto result = std::async(std::launch::async, call);
        const bool ready = result.wait_for(3s) == std::future_status::ready;
        if (!ready) {
            ::close(::open(fifo.c_str(), O_WRONLY));
        }
        EXPECT_TRUE(ready) << "the call waited on the FIFO";
        return result.get();
    };
    ASSERT_EQ(::mkfifo(CardPath(1).c_str(), 0600), 0);
    EXPECT_EQ(promptly(CardPath(1), [] { return Tessera().open("COM1"); }), 0);

    // A card file that turns into a FIFO under an open handle fails the card reset.
    PutCard(2, IssuedImage());
    const int32_t handle = Tessera().open("COM2");
    ASSERT_NE(handle, 0);
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(std::rename(fifo.c_str(), CardPath(2).c_str()), 0);
    EXPECT_EQ(promptly(CardPath(2),
                       [handle] {
                           uint8_t length = 200;
                           uint8_t data[200];
                           return Tessera().icc_reset(handle, &length, data);
                       }),
              sw::kNoPreciseDiagnosis);
    EXPECT_EQ(Tessera().close(handle), 0);
}

TEST_F(ReaderLibrary, PulledCardFailsResetAndCommands) {
    PutCard(2, IssuedImage());
    const int32_t handle = Tessera().open("COM2");
    ASSERT_NE(handle, 0);
    std::filesystem::remove(CardPath(2));
    uint8_t length = 200;
    uint8_t data[200];
    EXPECT_NE(Tessera().icc_reset(handle, &length, data), 0x9000);
    const uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    length = 200;
    EXPECT_NE(Tessera().apdu(handle, 5, command, &length, data), 0x9000);
    EXPECT_EQ(Tessera().close(handle), 0);
    EXPECT_FALSE(std::filesystem::exists(CardPath(2)));
}

TEST_F(ReaderLibrary, FailedSaveAnswersMemoryFailureAndKeepsTheCardFile) {
    PutCard(1, IssuedImage());
    const Bytes before = ReadBytes(CardPath(1));
    const int32_t handle = Tessera().open("COM1");
    ASSERT_NE(handle, 0);
    LibraryTransport card(Tessera(), handle);
    card.Reset();
    {
        FileSizeLimit limit(before.size() / 3);
        EXPECT_EQ(card.Send(VerifyUserPin(kWrongPin)).sw, sw::kMemoryFailure);
    }
    EXPECT_EQ(ReadBytes(CardPath(1)), before);
    // No temporary file; the lock file is there while the handle has the card.
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"COM1.card", "COM1.card.lock"}));
    EXPECT_EQ(card.Send(VerifyUserPin(kWrongPin)).sw, 0x63C2);  // nothing was counted before
    Tessera().close(handle);
}

TEST_F(ReaderLibrary, ProductIssuingThroughOneLibrarySignsThroughTheOther) {
    PutCard(4, BlankImage());
    const int32_t issuing = Tessera().open("COM4");
    ASSERT_NE(issuing, 0);
    LibraryTransport issuer(Tessera(), issuing);
    Flows flows(issuer, DeriveCardKeys(issuer.Reset()));
    ASSERT_EQ(flows.InitBlankCard(), 0x9000);
    ASSERT_EQ(flows.WriteCard(Certificate(), kUnlockCode, Object1004(), CardInfo()), 0x9000);
    ASSERT_EQ(Tessera().close(issuing), 0);

    const int32_t token = Orrin().open("COM4");
    ASSERT_NE(token, 0);
    LibraryTransport user(Orrin(), token);
    user.Reset();
    ASSERT_EQ(user.Send(cmd::kVerifyAppPin).sw, 0x9000);
    ASSERT_EQ(user.Send(VerifyUserPin(kUserPin)).sw, 0x9000);
    const Bytes digest = Sha1(Text("hello"));
    const Answer signature = user.Send(Concat(H("80F2830014"), Reverse(digest)));
    ASSERT_EQ(signature.sw, 0x9000);
    EXPECT_TRUE(VerifySha1Signature(LoadCardFile(CardPath(4)).key_pair->modulus, digest,
                                    Reverse(signature.data)));
    ASSERT_EQ(user.Send("00A40000021007").sw, 0x9000);
    Bytes certificate;
    EXPECT_EQ(Flows(user, {}).ReadCertificate(true, certificate).sw, 0x9000);
    EXPECT_EQ(certificate, Certificate());
    Orrin().close(token);
}

TEST_F(ReaderLibrary, TraceRecordsEveryCallInHexWithItsDuration) {
    const std::string trace = dir.File("trace.log");
    ::setenv("TESSERA_TRACE", trace.c_str(), 1);
    PutCard(1, IssuedImage());
    EXPECT_EQ(Tessera().open("COM7"), 0);
    const int32_t handle = Tessera().open("COM1");
    ASSERT_NE(handle, 0);
    LibraryTransport card(Tessera(), handle);
    card.Reset();
    card.Send("0084000008");
    card.Send("00A40000021008");
    Tessera().close(handle);
    ::unsetenv("TESSERA_TRACE");
    card.Send("00A40000021008");  // not traced any more (and the handle is gone)

    std::ifstream in(trace);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    const std::string h = "h" + std::to_string(handle);
    const std::string stamp = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
    const std::string took = R"( \(\d+\.\d{3} ms\)$)";
    const std::vector<std::string> expected = {
        stamp + "COM7 h0 CT_open failed: .*COM7\\.card: no such card file" + took,
        stamp + "COM1 h0 CT_open -> handle " + std::to_string(handle) + took,
        stamp + "COM1 " + h + " ICC_reset -> 3BE80000001032547698BADCFE 9000" + took,
        stamp + "COM1 " + h + " APDU 0084000008 -> [0-9A-F]{16} 9000" + took,
        stamp + "COM1 " + h + " APDU 00A40000021008 -> 9000" + took,
        stamp + "COM1 " + h + " CT_close -> 0" + took,
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    }
    // The trace holds PINs: only its owner may read it, whatever the umask.
    struct stat info {};
    ASSERT_EQ(::stat(trace.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ReaderDes, MatchesKnownAnswersAlsoForWeakKeys) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
        {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    };
    for (Library* library : {&Tessera(), &Orrin()}) {
        for (const Case& c : cases) {
            const Bytes key = H(c.key);
            const Bytes plain = H(c.plain);
            Bytes out(8, 0);
            library->des(out.data(), plain.data(), key.data());
            EXPECT_EQ(Hex(out), c.cipher) << c.key;
        }
    }
}

}  // namespace
}  // namespace tessera::card::test
