// The reader library's PC/SC path on Windows (TESSERA_READER=pcsc over winscard.dll), run under
// Wine with the test double of winscard.dll beside it (tests/doubles/winscard): readers by
// number and by name, T=1 and T=0 cards, empty readers, mute and removed cards, no service, a
// stalled card given up after the timeout, and every context and connection released.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures.h"
#include "portable.h"
#include "rsa_key.h"
#include "tessera/card/card_file.h"
#include "tessera/card/card_os.h"
#include "tessera/reader_library.h"
#include "winscard_double.h"

namespace tessera::test {
namespace {

using card::CardImage;
using card::CardKind;
using Clock = std::chrono::steady_clock;

using OpenFn = int32_t(TESSERA_CALL*)(const char*);
using CloseFn = int32_t(TESSERA_CALL*)(int32_t);
using IccResetFn = int32_t(TESSERA_CALL*)(int32_t, uint8_t*, uint8_t*);
using ApduFn = int32_t(TESSERA_CALL*)(int32_t, uint32_t, const uint8_t*, uint8_t*, uint8_t*);

struct Answer {
    int32_t sw = 0;
    card::Bytes data;
};

// The reader library beside the program, as the product binds it, and the double's controls.
struct Reader {
    OpenFn open = nullptr;
    CloseFn close = nullptr;
    IccResetFn icc_reset = nullptr;
    ApduFn apdu = nullptr;
    decltype(&WinscardDouble_StallNextTransmit) stall = nullptr;
    decltype(&WinscardDouble_FailNextTransmit) fail = nullptr;
    decltype(&WinscardDouble_OpenContexts) contexts = nullptr;
    decltype(&WinscardDouble_OpenConnections) connections = nullptr;
    decltype(&WinscardDouble_Transmits) transmits = nullptr;

    Answer Send(int32_t handle, const std::string& hex, uint8_t room = 200) const {
        const card::Bytes command = card::test::H(hex);
        uint8_t buffer[256] = {};
        uint8_t length = room;
        Answer answer;
        answer.sw =
            apdu(handle, static_cast<uint32_t>(command.size()), command.data(), &length, buffer);
        answer.data.assign(buffer, buffer + length);
        return answer;
    }
    Answer ResetCard(int32_t handle) const {
        uint8_t buffer[TESSERA_READER_BUFFER_ROOM] = {};
        uint8_t length = 0;
        Answer answer;
        answer.sw = icc_reset(handle, &length, buffer);
        answer.data.assign(buffer, buffer + length);
        return answer;
    }
};

template <typename T>
void Bind(void* library, const char* name, T& out) {
    out = reinterpret_cast<T>(FindSymbol(library, name));
    ASSERT_NE(out, nullptr) << name;
}

const Reader& TheReader() {
    static const Reader reader = [] {
        Reader r;
        std::string error;
        void* library = OpenLibrary("tessera.dll", &error);
        EXPECT_NE(library, nullptr) << error;
        void* winscard = OpenLibrary("winscard.dll", &error);
        EXPECT_NE(winscard, nullptr) << error;
        if (library == nullptr || winscard == nullptr) {
            return r;
        }
        Bind(library, "CT_open", r.open);
        Bind(library, "CT_close", r.close);
        Bind(library, "ICC_reset", r.icc_reset);
        Bind(library, "ICC_tsi_api", r.apdu);
        Bind(winscard, "WinscardDouble_StallNextTransmit", r.stall);
        Bind(winscard, "WinscardDouble_FailNextTransmit", r.fail);
        Bind(winscard, "WinscardDouble_OpenContexts", r.contexts);
        Bind(winscard, "WinscardDouble_OpenConnections", r.connections);
        Bind(winscard, "WinscardDouble_Transmits", r.transmits);
        return r;
    }();
    return reader;
}

card::Bytes ResetDataOf(const std::string& path) {
    return card::ResetData(card::LoadCardFile(path));
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fresh card files for each test, readers over them in TESSERA_WINSCARD_CARDS.
class WinscardPcsc : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(TheReader().apdu, nullptr);
        ASSERT_NE(TheReader().transmits, nullptr);
        dir_ = TempDir("pcsc");
        setenv("TESSERA_READER", "pcsc", 1);
        unsetenv("TESSERA_PCSC_TIMEOUT_MS");
        setenv("TESSERA_PCSC_CARD_WAIT_MS", "300", 1);
        unsetenv("TESSERA_WINSCARD_PROTOCOL");
        unsetenv("TESSERA_WINSCARD_SERVICE");
    }
    void TearDown() override {
        // Every context and connection of the test is released once its handles are closed.
        const auto start = Clock::now();
        while ((TheReader().connections() != 0 || TheReader().contexts() != 0) &&
               SecondsSince(start) < 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(TheReader().connections(), 0u);
        EXPECT_EQ(TheReader().contexts(), 0u);
        unsetenv("TESSERA_WINSCARD_CARDS");
    }

    std::string NewCard(const std::string& name, const CardImage& image) const {
        const std::string path = dir_ + "\\" + name;
        card::SaveCardFile(path, image);
        return path;
    }
    static void Readers(const std::string& list) {
        setenv("TESSERA_WINSCARD_CARDS", list.c_str(), 1);
    }

    std::string dir_;
};

// The same exchanges over a T=1 card and a T=0 card: under T=0 the library fetches the data
// the card announces with 61xx, only for commands that expect data.
class WinscardProtocols : public WinscardPcsc, public ::testing::WithParamInterface<const char*> {};

TEST_P(WinscardProtocols, CommandsReachTheCardAndItsAnswersComeBackWhole) {
    setenv("TESSERA_WINSCARD_PROTOCOL", GetParam(), 1);
    const std::string path = NewCard("COM1.card", card::test::BlankImage(CardKind::kReaderCard));
    Readers(path);
    const Reader& r = TheReader();
    const int32_t handle = r.open("COM1");
    ASSERT_NE(handle, 0);
    const Answer reset = r.ResetCard(handle);
    EXPECT_EQ(reset.sw, 0x9000);
    EXPECT_EQ(card::ToHex(reset.data), card::ToHex(ResetDataOf(path)));
    const struct {
        const char* command;
        int32_t sw;
        size_t data;
        uint8_t room;
    } cases[] = {
        {"0084000008", 0x9000, 8, 200},
        {"00840000C8", 0x9000, 200, 200},    // the largest answer the product takes
        {"0084000008", 0x6700, 0, 4},        // larger than the room: nothing copied
        {"00A40000021008", 0x6A82, 0, 200},  // blank card: no master file
        {"00B0000010", 0x6986, 0, 200},      // nothing selected
        {"00EE0000", 0x6D00, 0, 200},        // unknown instruction
        {"BFC8000009", 0x9000, 9, 200},      // issuing state and serial
    };
    for (const auto& c : cases) {
        const Answer answer = r.Send(handle, c.command, c.room);
        EXPECT_EQ(answer.sw, c.sw) << c.command;
        EXPECT_EQ(answer.data.size(), c.data) << c.command;
    }
    // Two random answers differ: each is the card's, not a replay.
    EXPECT_NE(card::ToHex(r.Send(handle, "0084000008").data),
              card::ToHex(r.Send(handle, "0084000008").data));
    EXPECT_EQ(r.close(handle), 0);
    EXPECT_EQ(r.close(handle), -1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, WinscardProtocols, ::testing::Values("T1", "T0"));

TEST_F(WinscardPcsc, PortsNumberTheReadersAndANameSelectsOneForEveryPort) {
    CardImage token = card::test::BlankImage(CardKind::kUsbToken);
    token.serial = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string reader_card =
        NewCard("r.card", card::test::BlankImage(CardKind::kReaderCard));
    const std::string token_card = NewCard("t.card", token);
    Readers(reader_card + ";" + token_card);
    const struct {
        const char* setting;
        const char* port;
        const std::string* card;  // nullptr: CT_open fails
    } cases[] = {
        {"pcsc", "COM1", &reader_card},
        {"pcsc", "COM2", &token_card},
        {"pcsc", "COM3", nullptr},
        {"pcsc:Double Reader 1", "COM1", &token_card},
        {"pcsc:Double Reader 1", "COM4", &token_card},
        {"pcsc:Reader 0", "COM2", &reader_card},
        {"pcsc:no such reader", "COM1", nullptr},
    };
    const Reader& r = TheReader();
    for (const auto& c : cases) {
        setenv("TESSERA_READER", c.setting, 1);
        const int32_t handle = r.open(c.port);
        if (c.card == nullptr) {
            EXPECT_EQ(handle, 0) << c.setting << " " << c.port;
            continue;
        }
        ASSERT_NE(handle, 0) << c.setting << " " << c.port;
        const Answer reset = r.ResetCard(handle);
        EXPECT_EQ(reset.sw, 0x9000);
        EXPECT_EQ(card::ToHex(reset.data), card::ToHex(ResetDataOf(*c.card)))
            << c.setting << " " << c.port;
        EXPECT_EQ(r.close(handle), 0);
    }
}

// No card, a card file that is no card, no readers, no service: the open fails, and soon.
TEST_F(WinscardPcsc, OpenFailsWithoutACardThatAnswers) {
    const std::string damaged = dir_ + "\\damaged.card";
    {
        FILE* f = std::fopen(damaged.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("TESSERA-CARD 1 SHA256=00\n{}\n", f);
        std::fclose(f);
    }
    const std::string good = NewCard("good.card", card::test::BlankImage());
    const struct {
        const char* what;
        std::string readers;
        const char* service;
    } cases[] = {
        {"empty reader", dir_ + "\\absent.card", ""},
        {"mute card", damaged, ""},
        {"no readers", "", ""},
        {"service stopped", good, "stopped"},
    };
    const Reader& r = TheReader();
    for (const auto& c : cases) {
        Readers(c.readers);
        setenv("TESSERA_WINSCARD_SERVICE", c.service, 1);
        const auto start = Clock::now();
        EXPECT_EQ(r.open("COM1"), 0) << c.what;
        EXPECT_LT(SecondsSince(start), 5.0) << c.what;
    }
    unsetenv("TESSERA_WINSCARD_SERVICE");
    // The good card serves once the service is back.
    Readers(good);
    const int32_t handle = r.open("COM1");
    ASSERT_NE(handle, 0);
    EXPECT_EQ(r.Send(handle, "0084000008").sw, 0x9000);
    EXPECT_EQ(r.close(handle), 0);
}

TEST_F(WinscardPcsc, ACardPutInWhileTheOpenWaitsIsTaken) {
    setenv("TESSERA_PCSC_CARD_WAIT_MS", "5000", 1);
    const std::string path = dir_ + "\\COM1.card";
    Readers(path);
    std::thread insert([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        card::SaveCardFile(path, card::test::BlankImage());
    });
    const Reader& r = TheReader();
    const int32_t handle = r.open("COM1");
    insert.join();
    ASSERT_NE(handle, 0);
    EXPECT_EQ(r.ResetCard(handle).sw, 0x9000);
    EXPECT_EQ(r.close(handle), 0);
}

TEST_F(WinscardPcsc, RemovedCardAnswers6F00AndAResetAfterItsReturnWorks) {
    const std::string path = NewCard("COM1.card", card::test::BlankImage());
    const std::string away = dir_ + "\\away.card";
    Readers(path);
    const Reader& r = TheReader();
    const int32_t handle = r.open("COM1");
    ASSERT_NE(handle, 0);
    ASSERT_EQ(r.Send(handle, "0084000008").sw, 0x9000);
    ASSERT_TRUE(MoveFileExA(("\\\\?\\" + path).c_str(), away.c_str(), 0));
    const Answer gone = r.Send(handle, "0084000008");
    EXPECT_EQ(gone.sw, 0x6F00);
    EXPECT_TRUE(gone.data.empty());
    EXPECT_EQ(r.ResetCard(handle).sw, 0x6F00) << "no card to reset";

    ASSERT_TRUE(MoveFileExA(away.c_str(), ("\\\\?\\" + path).c_str(), 0));
    const Answer back = r.ResetCard(handle);
    EXPECT_EQ(back.sw, 0x9000);
    EXPECT_EQ(card::ToHex(back.data), card::ToHex(ResetDataOf(path)));
    EXPECT_EQ(r.Send(handle, "0084000008").sw, 0x9000);
    EXPECT_EQ(r.close(handle), 0);
}

// Two handles on one card, as an application's open handle and the product's IdentifyCard1 on the
// same port: a reset or close by one resets the card under the other, whose next command finds
// the card in its fresh state, as the card of the virtual backend does, and not a failure.
TEST_F(WinscardPcsc, AResetThroughAnotherHandleLeavesTheCardUsable) {
    Readers(NewCard("COM1.card", card::test::BlankImage()));
    const Reader& r = TheReader();
    const int32_t kept = r.open("COM1");
    ASSERT_NE(kept, 0);
    ASSERT_EQ(r.ResetCard(kept).sw, 0x9000);
    ASSERT_EQ(r.Send(kept, "0084000008").sw, 0x9000);
    for (int round = 0; round < 3; ++round) {
        const int32_t other = r.open("COM1");
        ASSERT_NE(other, 0);
        EXPECT_EQ(r.ResetCard(other).sw, 0x9000);
        EXPECT_EQ(r.Send(kept, "0084000008").sw, 0x9000) << "after a reset, round " << round;
        EXPECT_EQ(r.close(other), 0);
        const Answer after_close = r.Send(kept, "0084000008");
        EXPECT_EQ(after_close.sw, 0x9000) << "after a close, round " << round;
        EXPECT_EQ(after_close.data.size(), 8u);
    }
    EXPECT_EQ(r.close(kept), 0);
}

// A failed exchange is a failure status with no data, never a made-up answer.
TEST_F(WinscardPcsc, AFailedTransmitAnswers6F00AndTheNextOneWorks) {
    Readers(NewCard("COM1.card", card::test::BlankImage()));
    const Reader& r = TheReader();
    const int32_t handle = r.open("COM1");
    ASSERT_NE(handle, 0);
    for (const DWORD failure :
         {static_cast<DWORD>(SCARD_E_NOT_TRANSACTED), static_cast<DWORD>(SCARD_E_COMM_DATA_LOST),
          static_cast<DWORD>(SCARD_W_UNRESPONSIVE_CARD)}) {
        r.fail(static_cast<int32_t>(failure));
        const Answer failed = r.Send(handle, "0084000008");
        EXPECT_EQ(failed.sw, 0x6F00) << std::hex << failure;
        EXPECT_TRUE(failed.data.empty());
        EXPECT_EQ(r.Send(handle, "0084000008").sw, 0x9000);
    }
    EXPECT_EQ(r.close(handle), 0);
}

// A card that stops answering is given up after TESSERA_PCSC_TIMEOUT_MS; the handle answers 6F00
// at once from then on, and a fresh open works once the card is back.
TEST_F(WinscardPcsc, StalledCardIsGivenUpAfterTheTimeout) {
    setenv("TESSERA_PCSC_TIMEOUT_MS", "300", 1);
    Readers(NewCard("COM1.card", card::test::BlankImage()));
    const Reader& r = TheReader();
    const int32_t handle = r.open("COM1");
    ASSERT_NE(handle, 0);
    r.stall(3000);
    auto start = Clock::now();
    EXPECT_EQ(r.Send(handle, "0084000008").sw, 0x6F00);
    EXPECT_LT(SecondsSince(start), 2.0);
    start = Clock::now();
    EXPECT_EQ(r.Send(handle, "0084000008").sw, 0x6F00);
    EXPECT_EQ(r.ResetCard(handle).sw, 0x6F00);
    EXPECT_LT(SecondsSince(start), 0.5) << "a given-up slot does not wait again";
    EXPECT_EQ(r.close(handle), 0);
    // The stalled call returns meanwhile; then its connection is released (TearDown checks).
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const int32_t again = r.open("COM1");
    ASSERT_NE(again, 0);
    EXPECT_EQ(r.Send(again, "0084000008").sw, 0x9000);
    EXPECT_EQ(r.close(again), 0);
}

// An application that ends with a reader still open ends at once.  When a process ends, Windows
// has stopped every other thread before the libraries' own clean-up runs, the reader library's
// helper threads included, so nothing there may wait for them: the PC/SC service takes back the
// connections of a process that ended.
TEST(WinscardProcessEnd, AProcessEndsPromptlyWithAReaderLeftOpen) {
    const std::string dir = TempDir("pcsc-end");
    const std::string path = dir + "\\COM1.card";
    card::SaveCardFile(path, card::test::BlankImage());
    char self[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
    setenv("TESSERA_WINSCARD_CARDS", path.c_str(), 1);
    setenv("TESSERA_READER", "pcsc", 1);
    // Far above what the process may take to end, so that a wait for it shows.
    setenv("TESSERA_PCSC_TIMEOUT_MS", "30000", 1);
    setenv("TESSERA_PCSC_CHILD", "leave-open", 1);
    const auto start = Clock::now();
    const int status =
        RunCommand(std::string("\"") + self + "\" --gtest_brief=1 --gtest_filter=WinscardChild.*");
    const double seconds = SecondsSince(start);
    unsetenv("TESSERA_PCSC_CHILD");
    unsetenv("TESSERA_PCSC_TIMEOUT_MS");
    unsetenv("TESSERA_WINSCARD_CARDS");
    EXPECT_EQ(status, 0);
    EXPECT_LT(seconds, 10.0);
}

// The process of the test above: opens both reader libraries' PC/SC readers, sends a command
// and returns without closing them.
TEST(WinscardChild, LeavesReadersOpen) {
    const char* role = std::getenv("TESSERA_PCSC_CHILD");
    if (role == nullptr || std::string(role) != "leave-open") {
        GTEST_SKIP() << "run by WinscardProcessEnd only";
    }
    const Reader& r = TheReader();
    const int32_t first = r.open("COM1");
    ASSERT_NE(first, 0);
    EXPECT_EQ(r.Send(first, "0084000008").sw, 0x9000);
    const int32_t second = r.open("COM1");
    ASSERT_NE(second, 0);
    EXPECT_EQ(r.ResetCard(second).sw, 0x9000);
}

}  // namespace
}  // namespace tessera::test
