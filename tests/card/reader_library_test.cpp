// The reader libraries libtessera.so and libOrrinUsbToken.so, loaded with dlopen as the product
// loads them, over card files in a temporary card directory.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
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
    const int32_t watcher = Tessera().open("COM1");
    ASSERT_NE(watcher, 0);
    LibraryTransport watching(Tessera(), watcher);
    watching.Reset();

    const int32_t other = Orrin().open("COM1");
    ASSERT_NE(other, 0);
    LibraryTransport second(Orrin(), other);
    second.Reset();
    EXPECT_EQ(second.Send(VerifyUserPin(kWrongPin)).sw, 0x63C2);
    EXPECT_EQ(Orrin().close(other), 0);

    // The first library sees the change at its next card reset.
    EXPECT_EQ(watching.Send("0020008200").sw, 0x63C3);
    watching.Reset();
    EXPECT_EQ(watching.Send("0020008200").sw, 0x63C2);
    EXPECT_EQ(watching.Send(VerifyUserPin(kWrongPin)).sw, 0x63C1);
    EXPECT_EQ(Tessera().close(watcher), 0);

    EXPECT_EQ(LoadCardFile(CardPath(1)).keys.at(0x02).tries_left, 1);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"COM1.card"});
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
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"COM1.card"});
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
