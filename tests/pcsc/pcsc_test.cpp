// Virtual cards as PC/SC cards: pcscd sees them through vpcd, the reader libraries drive them
// through the PC/SC backend, and faults (a card process killed or stalled, no service) end in
// failure codes within bounded time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "fixtures.h"
#include "pcsc_env.h"
#include "product.h"
#include "tessera/card/card_file.h"
#include "tessera/card/card_os.h"

namespace tessera::pcsc_test {
namespace {

using card::CardImage;
using card::CardKind;
using Clock = std::chrono::steady_clock;

// Saves the image as name inside dir and returns the path, for serving it or reading it back.
std::string NewCardFile(const std::string& dir, const std::string& name, const CardImage& image) {
    const std::string path = dir + "/" + name;
    card::SaveCardFile(path, image);
    return path;
}

// The reset data of the card file's image, loaded back from disk, used as the expected ATR.
Bytes ResetDataOf(const std::string& path) {
    return card::ResetData(card::LoadCardFile(path));
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Pcsc : public ::testing::Test {
  protected:
    // Every test drives the PC/SC backend and starts with the library's default timeouts, since
    // earlier tests in this process may have set the two TESSERA_PCSC variables.
    void SetUp() override {
        TESSERA_REQUIRE_PCSC();
        dir_ = TempDir("cards");
        ::setenv("TESSERA_READER", "pcsc", 1);
        ::unsetenv("TESSERA_PCSC_TIMEOUT_MS");
        ::unsetenv("TESSERA_PCSC_CARD_WAIT_MS");
    }
    void TearDown() override {
        // A skipped test started no card, so there is nothing to wait for.
        if (IsSkipped()) {
            return;
        }
        // Both readers empty again for the next test.
        for (int reader : {0, 1}) {
            EXPECT_TRUE(WaitForCard(reader, false)) << "reader " << reader << " not emptied";
        }
    }

    std::string dir_;
};

TEST_F(Pcsc, ServedCardsArePresentWithTheirWholeAtrAndConnectWithT0OrT1) {
    card::CardImage token = card::test::BlankImage(CardKind::kUsbToken);
    token.serial = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    const struct {
        const char* what;
        CardImage image;
        int reader;
    } cases[] = {
        {"reader card", card::test::BlankImage(CardKind::kReaderCard), 0},
        {"USB token", token, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file name takes the first letter of the case, giving cardr.card and cardU.card.
        const std::string path =
            NewCardFile(dir_, std::string("card") + c.what[0] + ".card", c.image);
        ServedCard served(path, c.reader);
        Bytes atr;
        ASSERT_TRUE(WaitForCard(c.reader, true, milliseconds(10000), &atr)) << served.log();
        // The token's seven bytes beyond its ISO structure get through pcscd as well.
        EXPECT_EQ(ToHex(atr), ToHex(card::ResetData(c.image)));

        SCARDCONTEXT context = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context),
                  SCARD_S_SUCCESS);
        SCARDHANDLE handle = 0;
        DWORD protocol = 0;
        // Both protocols are offered so pcscd picks the one the ATR announces; the next check
        // demands T=0.
        ASSERT_EQ(SCardConnect(context, ReaderName(c.reader).c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_TRUE(protocol == SCARD_PROTOCOL_T0 || protocol == SCARD_PROTOCOL_T1) << protocol;
        EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0)) << "both ATRs announce T=0";
        const uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        uint8_t answer[64];
        DWORD length = sizeof answer;
        ASSERT_EQ(SCardTransmit(handle, SCARD_PCI_T0, challenge, sizeof challenge, nullptr, answer,
                                &length),
                  SCARD_S_SUCCESS);
        // GET CHALLENGE with Le 8 answers 8 data bytes and the two status bytes, 10 in all.
        ASSERT_EQ(length, 10u);
        EXPECT_EQ(answer[8], 0x90);
        EXPECT_EQ(answer[9], 0x00);
        EXPECT_EQ(SCardDisconnect(handle, SCARD_RESET_CARD), SCARD_S_SUCCESS);
        SCardReleaseContext(context);

        // Ending the server takes the card out; the reader must report empty before the next case
        // serves into it.
        ASSERT_TRUE(served.End(SIGTERM)) << "serve did not end on SIGTERM";
        EXPECT_TRUE(WaitForCard(c.reader, false)) << "the card stays in the reader";
    }
}

TEST_F(Pcsc, ReaderLibraryExchangesCommandsThroughPcscd) {
    const std::string path =
        NewCardFile(dir_, "COM1.card", card::test::BlankImage(CardKind::kReaderCard));
    ServedCard served(path, 0);
    ASSERT_TRUE(WaitForCard(0, true)) << served.log();
    const ReaderLibrary& r = Tessera();
    const int32_t handle = r.open("COM1");
    ASSERT_NE(handle, 0);
    // CT_reset answers 0x9000, the ISO 7816 success status, and the card's reset data must match
    // the ATR that the saved file gives.
    EXPECT_EQ(r.reset(handle), 0x9000);
    const auto reset = r.ResetCard(handle);
    EXPECT_EQ(reset.sw, 0x9000);
    EXPECT_EQ(ToHex(reset.data), ToHex(ResetDataOf(path)));

    // Each row holds the command in hex, the expected status word, the expected data length and
    // the room passed to the library. With room 4, Le 8 asks for more than fits, so 0x6700 comes
    // back with no data. Le 0xC8 is 200 bytes, exactly the default room.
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
        {"00A40000", 0x6A82, 0, 200},        // header only: the master file
    };
    for (const auto& c : cases) {
        const auto answer = r.Send(handle, Hex(c.command), c.room);
        EXPECT_EQ(answer.sw, c.sw) << c.command;
        EXPECT_EQ(answer.data.size(), c.data) << c.command;
    }
    // The first close frees the handle, so a second close on it returns -1.
    EXPECT_EQ(r.close(handle), 0);
    EXPECT_EQ(r.close(handle), -1);
}

TEST_F(Pcsc, PortsNumberTheReadersAndANameSelectsOneForEveryPort) {
    card::CardImage token = card::test::BlankImage(CardKind::kUsbToken);
    token.serial = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string reader_card =
        NewCardFile(dir_, "r.card", card::test::BlankImage(CardKind::kReaderCard));
    const std::string token_card = NewCardFile(dir_, "t.card", token);
    ServedCard first(reader_card, 0);
    ServedCard second(token_card, 1);
    ASSERT_TRUE(WaitForCard(0, true) && WaitForCard(1, true));
    // Plain "pcsc" numbers the readers: COM1 is reader 0, COM2 is reader 1, and COM3 has no reader
    // behind it. With a name after the colon, every port opens that reader, and the "PCD 00 00"
    // row shows that part of the name is enough.
    const struct {
        const char* setting;
        const char* port;
        const std::string* card;  // nullptr: CT_open fails
    } cases[] = {
        {"pcsc", "COM1", &reader_card},
        {"pcsc", "COM2", &token_card},
        {"pcsc", "COM3", nullptr},
        {"pcsc:Virtual PCD 00 01", "COM1", &token_card},
        {"pcsc:Virtual PCD 00 01", "COM4", &token_card},
        {"pcsc:PCD 00 00", "COM2", &reader_card},
        {"pcsc:no such reader", "COM1", nullptr},
    };
    const ReaderLibrary& r = Tessera();
    for (const auto& c : cases) {
        ::setenv("TESSERA_READER", c.setting, 1);
        const int32_t handle = r.open(c.port);
        if (c.card == nullptr) {
            EXPECT_EQ(handle, 0) << c.setting << " " << c.port;
            continue;
        }
        ASSERT_NE(handle, 0) << c.setting << " " << c.port;
        const auto reset = r.ResetCard(handle);
        EXPECT_EQ(reset.sw, 0x9000);
        EXPECT_EQ(ToHex(reset.data), ToHex(ResetDataOf(*c.card))) << c.setting << " " << c.port;
        EXPECT_EQ(r.close(handle), 0);
    }
}

TEST_F(Pcsc, EmptyReaderFailsOpenAfterTheCardWait) {
    ::setenv("TESSERA_PCSC_CARD_WAIT_MS", "300", 1);
    const auto start = Clock::now();
    EXPECT_EQ(Tessera().open("COM2"), 0);
    EXPECT_LT(SecondsSince(start), 5.0);
}

TEST_F(Pcsc, RemovedCardAnswers6F00AndAResetAfterItsReturnWorks) {
    const std::string path =
        NewCardFile(dir_, "COM1.card", card::test::BlankImage(CardKind::kReaderCard));
    // Held in a unique_ptr so the card can be killed and then served anew from the same file under
    // the same open handle.
    auto served = std::make_unique<ServedCard>(path, 0);
    ASSERT_TRUE(WaitForCard(0, true));
    const ReaderLibrary& r = Tessera();
    const int32_t handle = r.open("COM1");
    ASSERT_NE(handle, 0);
    ASSERT_EQ(r.Send(handle, Hex("0084000008")).sw, 0x9000);
    // SIGKILL takes the card out abruptly; the reader handle stays open across it.
    ASSERT_TRUE(served->End(SIGKILL));
    ASSERT_TRUE(WaitForCard(0, false));
    const auto gone = r.Send(handle, Hex("0084000008"));
    // While the reader is empty, the open handle must answer 0x6F00 with no data.
    EXPECT_EQ(gone.sw, 0x6F00);
    EXPECT_TRUE(gone.data.empty());
    EXPECT_EQ(r.ResetCard(handle).sw, 0x6F00) << "no card to reset";

    served = std::make_unique<ServedCard>(path, 0);
    ASSERT_TRUE(WaitForCard(0, true));
    // A reset on the old handle reaches the returned card and gives its ATR again; commands then
    // work without reopening.
    const auto back = r.ResetCard(handle);
    EXPECT_EQ(back.sw, 0x9000);
    EXPECT_EQ(ToHex(back.data), ToHex(ResetDataOf(path)));
    EXPECT_EQ(r.Send(handle, Hex("0084000008")).sw, 0x9000);
    EXPECT_EQ(r.close(handle), 0);
}

TEST_F(Pcsc, GetResponseFetchesDataOnlyForCommandsThatExpectThem) {
    const std::string log = dir_ + "/scripted.log";
    // The program constructor does not wait for the reader to empty, so the test waits first; the
    // card seen present next must then be the scripted one.
    ASSERT_TRUE(WaitForCard(0, false));
    // The scripted card takes port 35963, the one reader 0 is served on, followed by a hex string
    // and command=answer pairs in hex.
    ServedCard scripted({TESSERA_SCRIPTED_CARD, "35963", "3BE80000000102030405060708",
                         // case 2 and case 4: 61xx, then the data from GET RESPONSE
                         "00B0000008=6108", "00C0000008=01020304050607089000",
                         "80F8000002AABB00=6104", "00C0000004=DEADBEEF9000",
                         // data and no Le, as the product signs: a T=0 card announces the
                         // signature with 61xx
                         "80F2830002AABB=6105", "00C0000005=CAFEF00D119000",
                         // chained: a GET RESPONSE that itself answers 61xx
                         "00B2000000=6102", "00C0000002=AABB6103", "00C0000003=CCDDEE9000",
                         // case 3 (the product's SELECT): 61xx goes back as it is
                         "00A40000021008=6115", "00A4000000=6120",
                         // wrong Le: for the caller to repeat
                         "00B0000010=6C08",
                         // more than any room the product gives
                         "00B4000000=" + std::string(402, 'E') + "9000",
                         // GET RESPONSE on a logical channel keeps the channel
                         "01B0000002=6102", "01C0000002=12349000"},
                        log);
    ASSERT_TRUE(WaitForCard(0, true));
    const ReaderLibrary& r = Tessera();
    const int32_t handle = r.open("COM1");
    ASSERT_NE(handle, 0);
    // Expected status and data as the caller sees them. Where the command expects data, 61xx
    // answers are resolved into data plus 9000, while SELECT's 61xx and the 6C08 pass through. The
    // 402 hex digits, 201 bytes, exceed the default room of 200, so 0x6700 comes back.
    const struct {
        const char* command;
        int32_t sw;
        const char* data;
    } cases[] = {
        {"00B0000008", 0x9000, "0102030405060708"},
        {"80F8000002AABB00", 0x9000, "DEADBEEF"},
        {"80F2830002AABB", 0x9000, "CAFEF00D11"},
        {"00B2000000", 0x9000, "AABBCCDDEE"},
        {"00A40000021008", 0x6115, ""},
        {"00A4000000", 0x6120, ""},
        {"00B0000010", 0x6C08, ""},
        {"00B4000000", 0x6700, ""},
        {"01B0000002", 0x9000, "1234"},
    };
    for (const auto& c : cases) {
        const auto answer = r.Send(handle, Hex(c.command));
        EXPECT_EQ(answer.sw, c.sw) << c.command;
        EXPECT_EQ(ToHex(answer.data), c.data) << c.command;
    }
    EXPECT_EQ(r.close(handle), 0);
    ASSERT_TRUE(scripted.End(SIGTERM));
    // What reached the card: each GET RESPONSE right after the command it belongs to, none
    // after a SELECT (also the product's 5-byte one) or the 6Cxx.
    std::ifstream in(log);
    std::string all, line;
    while (std::getline(in, line)) {
        all += line + " ";
    }
    EXPECT_EQ(all,
              "00B0000008 00C0000008 80F8000002AABB00 00C0000004 80F2830002AABB 00C0000005 "
              "00B2000000 00C0000002 "
              "00C0000003 00A40000021008 00A4000000 00B0000010 00B4000000 01B0000002 01C0000002 ");
}

// --- through the product -----------------------------------------------------------------------

const test::Api& Issuing() {
    // Loaded once and shared by all the product tests in this program.
    static const test::Api api = test::LoadEdition(BuildDir() + "/issuing/libTessera_Dozadu1.so");
    return api;
}

// Each test gets the issued image as COM1.card, served in reader 0 and present before the body
// runs.
class PcscSignature : public Pcsc {
  protected:
    void SetUp() override {
        Pcsc::SetUp();
        // TESSERA_REQUIRE_PCSC may have skipped or failed the base SetUp; returning keeps such a
        // test from serving a card.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        path_ = NewCardFile(dir_, "COM1.card", card::test::IssuedImage());
        served_ = std::make_unique<ServedCard>(path_, 0);
        ASSERT_TRUE(WaitForCard(0, true)) << served_->log();
        digest_ = Hex("A94A8FE5CCB19BA61C4C0873D391E987982FBBD3");
    }
    void TearDown() override {
        // The card is taken out before the base TearDown checks that both readers are empty.
        served_.reset();
        Pcsc::TearDown();
    }

    // Opens COM1 and signs digest_; returns the export's result.
    int32_t Sign(int32_t handle, Bytes& signature) const {
        // A 128-byte buffer with its length passed in and out; callers check only the return
        // value.
        signature.assign(128, 0);
        uint32_t length = 128;
        const uint8_t* pin = card::test::kUserPin.data();
        return Issuing().SignDigest1(handle, 0, digest_.data(), 20, signature.data(), &length, pin);
    }

    std::string path_;
    std::unique_ptr<ServedCard> served_;
    Bytes digest_;
};

TEST_F(PcscSignature, CardKilledDuringASignatureGivesAFailureAndTheNextOpenWorks) {
    const test::Api& api = Issuing();
    int32_t handle = 0;
    ASSERT_EQ(api.InitEnv1(1, &handle), 0);
    ASSERT_EQ(api.Reset1(handle), 0);
    Bytes expected;
    // A signature made while the card runs normally, kept to compare with the one made after the
    // kill.
    ASSERT_EQ(Sign(handle, expected), 0);

    // Stopped, the card holds the signature's first command; killed, it is gone.
    served_->Signal(SIGSTOP);
    // The signature runs on another thread while the card is stopped, so the test can kill the
    // card while the exchange waits.
    auto signing = std::async(std::launch::async, [&] {
        Bytes signature;
        return Sign(handle, signature);
    });
    // Still running after 500 ms shows that the call waits on the stopped card instead of failing
    // at once.
    EXPECT_EQ(signing.wait_for(milliseconds(500)), std::future_status::timeout)
        << "the signature did not wait for the card";
    const auto killed = Clock::now();
    ASSERT_TRUE(served_->End(SIGKILL));
    ASSERT_EQ(signing.wait_for(milliseconds(10000)), std::future_status::ready) << "hangs";
    EXPECT_NE(signing.get(), 0);
    // Timed from the kill, so the failure must follow the card's death within 5 s.
    EXPECT_LT(SecondsSince(killed), 5.0);
    EXPECT_EQ(api.ClearEnv1(&handle), 0);

    // The same file is served again in the same reader; a new session signs, and the result must
    // equal the first signature byte for byte.
    served_ = std::make_unique<ServedCard>(path_, 0);
    ASSERT_TRUE(WaitForCard(0, true));
    ASSERT_EQ(api.InitEnv1(1, &handle), 0);
    ASSERT_EQ(api.Reset1(handle), 0);
    Bytes again;
    ASSERT_EQ(Sign(handle, again), 0);
    EXPECT_EQ(ToHex(again), ToHex(expected)) << "PKCS #1 v1.5 signatures are deterministic";
    EXPECT_EQ(api.ClearEnv1(&handle), 0);
}

TEST_F(PcscSignature, StalledCardIsGivenUpAfterTheTimeout) {
    ::setenv("TESSERA_PCSC_TIMEOUT_MS", "1500", 1);
    const test::Api& api = Issuing();
    int32_t handle = 0;
    ASSERT_EQ(api.InitEnv1(1, &handle), 0);
    ASSERT_EQ(api.Reset1(handle), 0);

    // The card is stopped and never resumed during the signature, so only the timeout can end it.
    served_->Signal(SIGSTOP);
    const auto start = Clock::now();
    Bytes signature;
    EXPECT_NE(Sign(handle, signature), 0);
    const double waited = SecondsSince(start);
    EXPECT_GE(waited, 1.4);
    EXPECT_LT(waited, 6.0);
    const auto closing = Clock::now();
    // Only the duration of ClearEnv1 is checked here, not its result.
    api.ClearEnv1(&handle);
    EXPECT_LT(SecondsSince(closing), 3.0) << "closing a given-up reader must not wait for it";

    // The stuck exchange inside pcscd ends with the card process; then all is as before.
    ASSERT_TRUE(served_->End(SIGKILL));
    ASSERT_TRUE(WaitForCard(0, false));
    // Once the reader is seen empty, a fresh card and session must sign again as before.
    served_ = std::make_unique<ServedCard>(path_, 0);
    ASSERT_TRUE(WaitForCard(0, true));
    ASSERT_EQ(api.InitEnv1(1, &handle), 0);
    ASSERT_EQ(api.Reset1(handle), 0);
    EXPECT_EQ(Sign(handle, signature), 0);
    EXPECT_EQ(api.ClearEnv1(&handle), 0);
}

// --- the service ends under an open handle ----------------------------------------------------
// Run after the fixture ended (pcsc_service_gone): the test starts a pcscd of its own, stops it
// under an open handle, and starts it again.

TEST(ServiceGone, OpenHandleAnswers6F00AndOpenWorksOnceTheServiceIsBack) {
    // A state folder of its own, exported before any PC/SC call, so that this test's pcscd and
    // client library use it instead of the fixture's.
    const std::string script = std::string(TESSERA_SOURCE_DIR) + "/scripts/pcsc-env.sh";
    const std::string state = TempDir("own-service");
    ::setenv("TESSERA_PCSC_STATE", state.c_str(), 1);
    // The client library reads the socket's name once, at its first call: before any.
    const std::string socket = state + "/pcscd/pcscd.comm";
    ::setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1);
    // The script's start must succeed; TESSERA_REQUIRE_PCSC then reads the state file it wrote and
    // skips or fails unless it says "available".
    ASSERT_EQ(std::system((script + " start " + state).c_str()), 0);
    TESSERA_REQUIRE_PCSC();
    const std::string dir = TempDir("gone");
    const std::string path =
        NewCardFile(dir, "COM1.card", card::test::BlankImage(CardKind::kReaderCard));
    auto served = std::make_unique<ServedCard>(path, 0);
    ASSERT_TRUE(WaitForCard(0, true));
    ::setenv("TESSERA_READER", "pcsc", 1);
    const ReaderLibrary& r = Tessera();
    const int32_t handle = r.open("COM1");
    ASSERT_NE(handle, 0);
    ASSERT_EQ(r.Send(handle, Hex("0084000008")).sw, 0x9000);

    // The stop ends pcscd and the card, so End's result for the served program is not checked.
    ASSERT_EQ(std::system((script + " stop " + state).c_str()), 0);  // pcscd and the card
    served->End(SIGKILL);
    const auto start = Clock::now();
    // With no service, the open handle must answer 0x6F00 with no data and a reset must do the
    // same. Close must still return 0 and a new open must fail, all within 5 s of the stop.
    const auto answer = r.Send(handle, Hex("0084000008"));
    EXPECT_EQ(answer.sw, 0x6F00);
    EXPECT_TRUE(answer.data.empty());
    EXPECT_EQ(r.ResetCard(handle).sw, 0x6F00);
    EXPECT_EQ(r.close(handle), 0);
    EXPECT_EQ(r.open("COM1"), 0);
    EXPECT_LT(SecondsSince(start), 5.0);

    // After a fresh start and a new card, a new open on COM1 must work again.
    ASSERT_EQ(std::system((script + " start " + state).c_str()), 0);
    served = std::make_unique<ServedCard>(path, 0);
    ASSERT_TRUE(WaitForCard(0, true));
    const int32_t again = r.open("COM1");
    EXPECT_NE(again, 0);
    EXPECT_EQ(r.ResetCard(again).sw, 0x9000);
    EXPECT_EQ(r.close(again), 0);
    // The card is ended before the service it runs under is stopped.
    served.reset();
    EXPECT_EQ(std::system((script + " stop " + state).c_str()), 0);
}

// --- no PC/SC service --------------------------------------------------------------------------
// Run without the fixture, in processes of their own: TESSERA_NO_SERVICE says how the service is
// missing ("stopped": the fixture's pcscd ended; "no-socket" / "stale-socket": the client library
// is pointed at a socket path with nothing or a dead socket behind it).

TEST(NoService, InitEnvAnswersOpenFailedWithoutHanging) {
    const std::string how =
        std::getenv("TESSERA_NO_SERVICE") ? std::getenv("TESSERA_NO_SERVICE") : "";
    if (how.empty()) {
        GTEST_SKIP() << "run by the pcsc_no_service_* tests";
    }
    const char* fixture_socket = std::getenv("PCSCLITE_CSOCK_NAME");
    // For "stopped", a fixture socket file still present means its pcscd was not stopped, so the
    // test fails instead of measuring a running service.
    if (how == "stopped" && fixture_socket != nullptr && ::access(fixture_socket, F_OK) == 0) {
        FAIL() << "the fixture's pcscd socket is still there after the fixture stopped";
    }
    if (how == "no-socket" || how == "stale-socket") {
        // A fresh temporary folder, so for "no-socket" nothing exists at the path.
        const std::string path = TempDir("socket") + "/pcscd.comm";
        if (how == "stale-socket") {
            // Bound and closed: the file stays, nobody accepts (a service that died).
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            // bind creates the socket file; closing without listen leaves the file with nothing
            // accepting on it.
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
        }
        ::setenv("PCSCLITE_CSOCK_NAME", path.c_str(), 1);
    }
    ::setenv("TESSERA_READER", "pcsc", 1);
    const auto start = Clock::now();
    int32_t handle = 0;
    // With the client library pointed at the missing or dead service, both exports must return 2
    // and leave the handle 0, all inside 5 s.
    EXPECT_EQ(Issuing().InitEnv1(1, &handle), 2);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(Issuing().IdentifyCard1(1), 2);
    EXPECT_LT(SecondsSince(start), 5.0);
    const std::string listing = std::string(TESSERA_CARD_TOOL) + " readers >/dev/null 2>&1";
    // WEXITSTATUS takes the tool's exit code from the wait status that system returns; listing
    // readers must exit with 1 when there is no service.
    EXPECT_EQ(WEXITSTATUS(std::system(listing.c_str())), 1) << "tessera-card readers";
}

}  // namespace
}  // namespace tessera::pcsc_test
