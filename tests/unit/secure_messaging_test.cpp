// Secure messaging: the wrapped commands byte for byte against an independent DES (libgcrypt),
// and the PIN change over it, driven in-process against the scripted reader.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "crypto/secure_messaging.h"
#include "exports/api.h"
#include "session/commands.h"
#include "session/session.h"
#include "sm_support.h"

namespace tessera::test {
namespace {

// Served as the reset block; the PIN-change card key is this block encrypted under the PIN-change
// master key.
const Bytes kPlainBlock = Hex("0123456789ABCDEF");
// Fixed session key for the wrapping tests that run without a card.
const Bytes kSessionKey = Hex("133457799BBCDFF1");

Bytes MasterKey(tessera::MasterKey which) {
    Bytes key(8);
    AssembleMasterKey(which, key.data());
    return key;
}

// Wraps a header plus data in place under kSessionKey and returns the wrapped bytes; a failed wrap
// is recorded as a test failure.
Bytes WrapHere(const Bytes& header_and_data) {
    Command command{};
    std::memcpy(command.bytes, header_and_data.data(), header_and_data.size());
    command.length = static_cast<uint32_t>(header_and_data.size());
    EXPECT_EQ(WrapSecureCommand(&command, kSessionKey.data()).status, Status::kOk);
    return Bytes(command.bytes, command.bytes + command.length);
}

TEST(SecureMessaging, WrappedCommandsMatchTheReference) {
    const struct {
        size_t data;
        size_t wrapped;
        uint8_t lc;
    } cases[] = {
        {0, 9, 0x04},     // no data: header with Lc + 4, then the MAC over those 5 bytes
        {6, 17, 0x0C},    // one block ending in 0x80
        {7, 17, 0x0C},    // length byte and data fill one block: nothing padded
        {8, 25, 0x14},    // two blocks; 13-byte MAC input
        {16, 33, 0x1C},   // the PIN change
        {17, 33, 0x1C},   // a WRITE KEY
        {72, 89, 0x54},   // the last chunk of a 200-byte object
        {128, 145, 0x8C}  // a full chunk
    };
    for (const auto& c : cases) {
        Bytes command = Hex("84D40001");
        command.push_back(static_cast<uint8_t>(c.data));
        const Bytes data = RandomBytes(c.data);
        command.insert(command.end(), data.begin(), data.end());
        const Bytes wrapped = WrapHere(command);
        EXPECT_EQ(wrapped.size(), c.wrapped) << c.data;
        EXPECT_EQ(wrapped[4], c.lc) << c.data;
        EXPECT_EQ(ToHex(wrapped), ToHex(Wrapped(kSessionKey, command, data))) << c.data;
    }
}

TEST(SecureMessaging, MacInputsOfThirteenAndSixteenBytes) {
    // MAC inputs of 13, 16, 8 and 0 bytes, each checked against the libgcrypt reference.
    for (size_t m : {size_t{13}, size_t{16}, size_t{8}, size_t{0}}) {
        const Bytes data = RandomBytes(m);
        uint8_t mac[4];
        ComputeCommandMac(data.data(), static_cast<uint32_t>(m), mac, kSessionKey.data());
        EXPECT_EQ(ToHex(mac, 4), ToHex(CbcMac4(kSessionKey, data))) << m;
    }
}

TEST(SecureMessaging, EncryptionFillsWholeBlocksOnly) {
    // The length byte and the data, padded with 80 00.. only when they do not end on a block.
    const struct {
        uint32_t data;
        uint32_t encrypted;
    } cases[] = {{0, 8}, {6, 8}, {7, 8}, {15, 16}, {16, 24}, {128, 136}};
    for (const auto& c : cases) {
        const Bytes data = RandomBytes(c.data);
        uint8_t out[kMaxEncryptedData + 1];
        // The byte just past the expected blocks is marked to catch any write beyond them; the
        // buffer is one byte over kMaxEncryptedData so the mark always fits.
        out[c.encrypted] = 0xA5;
        EXPECT_EQ(EncryptCommandData(data.data(), c.data, out, kSessionKey.data()), c.encrypted)
            << c.data;
        EXPECT_EQ(out[c.encrypted], 0xA5) << "nothing written past the blocks, " << c.data;
    }
}

TEST(SecureMessaging, DataLongerThan128BytesIsRefused) {
    Command command(commands::kUpdateSecure);
    const Bytes data = RandomBytes(129);
    // 129 bytes still fit in the command, but wrapping refuses them and must leave the command
    // bytes and length as they were.
    ASSERT_TRUE(command.Append(data.data(), 129));
    const Bytes before(command.bytes, command.bytes + command.length);
    EXPECT_EQ(WrapSecureCommand(&command, kSessionKey.data()).status, Status::kSecureEncryptFailed);
    EXPECT_EQ(ToHex(Bytes(command.bytes, command.bytes + command.length)), ToHex(before));
}

TEST(MasterKeys, NoneAppearsInTheBuiltLibraries) {
    // The build directory comes from the environment; each edition's library must be over 10000
    // bytes and must hold none of the three master keys in either byte order.
    const char* build = std::getenv("TESSERA_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    for (const char* edition : {"issuing", "token"}) {
        const std::string path =
            std::string(build) + "/" + edition + "/" + LibraryFileName("Tessera_Dozadu1");
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(image.size(), 10000u);
        for (auto which : {tessera::MasterKey::kIssuing, tessera::MasterKey::kAuthentication,
                           tessera::MasterKey::kPinChange}) {
            const Bytes key = MasterKey(which);
            for (const Bytes& needle : {key, Reversed(key)}) {
                EXPECT_EQ(std::search(image.begin(), image.end(), needle.begin(), needle.end()),
                          image.end())
                    << edition << " holds " << ToHex(needle);
            }
        }
    }
}

// The PIN change, exported function called in-process against the scripted reader.
class PinChange : public ::testing::Test {
  protected:
    void SetUp() override {
        ReaderLibrary().Clear();
        // The USB token library is cleared only when it is present.
        if (UsbTokenLibrary().Present())
            UsbTokenLibrary().Clear();
        reader_.QueueReset(0x9000, ResetData(0xE5, kPlainBlock));
        ASSERT_EQ(Tessera_InitEnv1(1, &handle_), 0);
        reader_.Clear();
    }
    void TearDown() override { Tessera_ClearEnv1(&handle_); }
    const Scripted& reader_ = Reader();
    int32_t handle_ = 0;
};

const uint8_t kOld[8] = {'1', '1', '1', '1', '1', '1', '1', '1'};
const uint8_t kNew[8] = {'2', '2', '2', '2', '2', '2', '2', '2'};

TEST_F(PinChange, SendsTheWrappedCommandUnderTheDerivedKey) {
    const Bytes challenge = Hex("A0A1A2A3A4A5A6A7");
    reader_.QueueReset(0x9000, ResetData(0xE5, kPlainBlock));
    reader_.Answer(0x9000);             // application PIN
    reader_.Answer(0x9000, challenge);  // GET CHALLENGE
    reader_.Answer(0x9000);             // the PIN change
    ASSERT_EQ(Tessera_Double_ChangeUsePin1(handle_, kOld, kNew), 0);

    // Expected derivation: card key = DES_master(block), session key = DES_cardkey(challenge); the
    // old and new PINs, 16 bytes together, wrap to 33 bytes.
    const Bytes card_key = DesEcb(MasterKey(tessera::MasterKey::kPinChange), kPlainBlock);
    const Bytes session_key = DesEcb(card_key, challenge);
    Bytes data(kOld, kOld + 8);
    data.insert(data.end(), kNew, kNew + 8);
    const auto commands = reader_.Commands();
    ASSERT_EQ(commands.size(), 3u);
    // The first command verifies the application PIN, with fixed data, before the challenge.
    EXPECT_EQ(ToHex(commands[0]), "0020008A083539313733303436");
    EXPECT_EQ(ToHex(commands[1]), "0084000008");
    ASSERT_EQ(commands[2].size(), 33u);
    EXPECT_EQ(ToHex(commands[2]), ToHex(Wrapped(session_key, Hex("845E018210"), data)));
}

TEST_F(PinChange, Results) {
    // In the token edition every challenge failure gives 110; otherwise a warning gives 1 and a
    // refusal or a 7-byte challenge gives 50.
    const bool token = kTokenEdition;
    struct Case {
        const char* what;
        uint32_t reset;
        std::vector<std::pair<uint32_t, Bytes>> answers;
        int32_t expected;
        size_t commands;
    };
    const Bytes challenge(8, 0x42);
    // A reset warning gives 1 and any other reset status is returned as it is. An application-PIN
    // refusal gives 2, 63C2 on the change gives 110, and 6983 gives 9.
    const Case cases[] = {
        {"reset warns", 0x6200, {}, 1, 0},
        {"reset status passes through", 0x6A82, {}, 0x6A82, 0},
        {"app PIN refused", 0x9000, {{0x6A88, {}}}, 2, 1},
        {"challenge warns", 0x9000, {{0x9000, {}}, {0x6200, {}}}, token ? 110 : 1, 2},
        {"challenge refused", 0x9000, {{0x9000, {}}, {0x6A86, {}}}, token ? 110 : 50, 2},
        {"challenge too short", 0x9000, {{0x9000, {}}, {0x9000, Bytes(7, 1)}}, token ? 110 : 50, 2},
        {"wrong PIN", 0x9000, {{0x9000, {}}, {0x9000, challenge}, {0x63C2, {}}}, 110, 3},
        {"blocked", 0x9000, {{0x9000, {}}, {0x9000, challenge}, {0x6983, {}}}, 9, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader_.Clear();
        reader_.QueueReset(c.reset, ResetData(0xE5, kPlainBlock));
        for (const auto& [sw, data] : c.answers)
            reader_.Answer(sw, data);
        EXPECT_EQ(Tessera_Double_ChangeUsePin1(handle_, kOld, kNew), c.expected);
        EXPECT_EQ(reader_.Commands().size(), c.commands);
    }
    // Reset data starting 0x61 with byte 4 set to 2 gives 620.
    Bytes state = ResetData(0x61, kPlainBlock);
    state[4] = 2;
    reader_.Clear();
    reader_.QueueReset(0x9000, state);
    EXPECT_EQ(Tessera_Double_ChangeUsePin1(handle_, kOld, kNew), 620);
    // Handle 0, which InitEnv1 never returned here, gives 9.
    EXPECT_EQ(Tessera_Double_ChangeUsePin1(0, kOld, kNew), 9);
}

}  // namespace
}  // namespace tessera::test
