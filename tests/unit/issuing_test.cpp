// Card issuing against the scripted reader, in-process: every command byte for byte (the
// wrapped ones recomputed with libgcrypt), and every failure code at the step that fails.
#include "session/edition.h"

#if defined(TESSERA_EDITION_ISSUING)

#include <gtest/gtest.h>

#include "crypto/secure_messaging.h"
#include "exports/api.h"
#include "issue/issue.h"
#include "pki.h"
#include "sm_support.h"

namespace tessera::test {
namespace {

// Served as the block in every reset answer; the card keys are derived from it and the issuing
// keys are stored and loaded under it.
const Bytes kBlock = Hex("1122334455667788");

// Single-DES ECB encryption of kBlock under the assembled 8-byte master key: the per-card key the
// library is expected to derive and use for this card.
Bytes CardKey(tessera::MasterKey which) {
    Bytes master(8);
    AssembleMasterKey(which, master.data());
    return DesEcb(master, kBlock);
}

// One exchange of a flow: what the library must send (empty: not checked), what the card
// answers, and the result when that answer is a refusal.
struct Exchange {
    // Expected command bytes; ExpectCommands skips the comparison when this is empty.
    Bytes command;
    // Status word the scripted card returns when this exchange is not the one being refused.
    uint32_t sw;
    // Response data returned with that status word, such as a challenge or a state record.
    Bytes data;
    // Value the exported call must return when the card refuses this exchange.
    int32_t refused;
};

// Builds the ordered list of exchanges one call makes, as the scripted reader will see them. It
// numbers its own challenges so that every GET CHALLENGE in a flow gets different bytes.
class Flow {
  public:
    // GET CHALLENGE and EXTERNAL AUTHENTICATE under `key`.
    void Authenticate(const Bytes& key) {
        // A refused GET CHALLENGE gives 50 and a refused EXTERNAL AUTHENTICATE gives 70. The
        // cryptogram is DES_key(challenge), appended to the 5-byte header to make a 13-byte
        // command.
        const Bytes challenge = NextChallenge();
        steps.push_back({Hex("0084000008"), 0x9000, challenge, 50});
        Bytes command = Hex("0082000008");
        const Bytes cryptogram = DesEcb(key, challenge);
        command.insert(command.end(), cryptogram.begin(), cryptogram.end());
        steps.push_back({command, 0x9000, {}, 70});
    }
    // A wrapped command under the session key DES_key(challenge).
    void Secure(const Bytes& key, const Bytes& header, const Bytes& data, int32_t refused) {
        // The session key is the challenge encrypted under `key`, so the expected wrapped bytes
        // depend on the challenge this flow hands out; `refused` is the code for the wrapped
        // command only, and its GET CHALLENGE keeps 50.
        const Bytes challenge = NextChallenge();
        steps.push_back({Hex("0084000008"), 0x9000, challenge, 50});
        steps.push_back({Wrapped(DesEcb(key, challenge), header, data), 0x9000, {}, refused});
    }
    void Plain(const Bytes& command, int32_t refused, uint32_t sw = 0x9000, Bytes data = {}) {
        // Plain commands default to success with no response data.
        steps.push_back({command, sw, std::move(data), refused});
    }
    std::vector<Exchange> steps;

  private:
    // The first call gives eight bytes of 0xC1, the second eight of 0xC2, and so on, counted per
    // Flow.
    Bytes NextChallenge() {
        ++challenges_;
        return Bytes(8, static_cast<uint8_t>(0xC0 + challenges_));
    }
    int challenges_ = 0;
};

// Each test gets a fresh environment handle opened against the shared scripted reader and closed
// in TearDown.
class Issuing : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tessera_InitEnv1 resets the card, so one successful reset is queued for it; the second
        // Clear keeps that reset out of what the tests later count.
        reader_.Clear();
        reader_.QueueReset(0x9000, ResetData(0xE5, kBlock));
        ASSERT_EQ(Tessera_InitEnv1(1, &handle_), 0);
        reader_.Clear();
    }
    void TearDown() override { Tessera_ClearEnv1(&handle_); }

    // Scripts a flow (resets all succeed), optionally refusing exchange `fail_at`.
    void Script(const Flow& flow, size_t fail_at = SIZE_MAX, uint32_t refusal = 0x6A80) const {
        // Four resets are queued so that every flow here can reset as often as it needs. Answers
        // are queued only up to and including `fail_at`: that exchange gets `refusal` with no
        // data, and nothing is queued after it.
        reader_.Clear();
        for (int i = 0; i < 4; ++i)
            reader_.QueueReset(0x9000, ResetData(0xE5, kBlock));
        for (size_t i = 0; i < flow.steps.size() && i <= fail_at; ++i) {
            const Exchange& e = flow.steps[i];
            reader_.Answer(i == fail_at ? refusal : e.sw, i == fail_at ? Bytes{} : e.data);
        }
    }
    // The number of commands sent must equal `count` exactly; each one is compared in hex so that
    // a mismatch shows both byte strings.
    void ExpectCommands(const Flow& flow, size_t count) const {
        const auto commands = reader_.Commands();
        ASSERT_EQ(commands.size(), count);
        for (size_t i = 0; i < count; ++i) {
            if (!flow.steps[i].command.empty()) {
                EXPECT_EQ(ToHex(commands[i]), ToHex(flow.steps[i].command)) << "exchange " << i;
            }
        }
    }

    // The blank-card preparation, from the issuing-state query on.
    static Flow BlankCard(const Bytes& modulus_card_order) {
        // The three card keys are derived from kBlock here the way the library is expected to
        // derive them.
        const Bytes issuing = CardKey(tessera::MasterKey::kIssuing);
        const Bytes auth = CardKey(tessera::MasterKey::kAuthentication);
        const Bytes pin_key = CardKey(tessera::MasterKey::kPinChange);
        Flow f;
        // The state query answered 01 followed by eight zero bytes marks the card as blank, which
        // takes the branch that installs the issuing key.
        f.Plain(Hex("BFC8000009"), 350, 0x9000, Hex("01 0000000000000000"));
        f.Plain(Hex("00CA80F002A000"), 720);
        // The issuing key is sent followed by 0x0F; PersonalisationCommandForCommand stores the
        // same 0x0F as the ninth issuing-key byte.
        Bytes install = Hex("00CA804009");
        install.insert(install.end(), issuing.begin(), issuing.end());
        install.push_back(0x0F);
        f.Plain(install, 720);
        AppendCommonSteps(&f, issuing, auth, pin_key, modulus_card_order);
        return f;
    }
    // Shared tail of the blank-card flow: authenticate under the issuing key, create nine files
    // each with its own failure code, select the master file, install the authentication key and
    // authenticate under it. Then three keys and the PIN-change key are written wrapped under the
    // issuing key, and the key pair is generated and its public part read.
    static void AppendCommonSteps(Flow* f, const Bytes& issuing, const Bytes& auth,
                                  const Bytes& pin_key, const Bytes& modulus_card_order) {
        f->Authenticate(issuing);
        const std::pair<const char*, int32_t> files[] = {
            {"80e00000163F003840000000A04002A020040F010005AABBCCDDFF", 140},
            {"80E00006111001150100000030301111212100200800", 180},
            {"80E000091110020A0120000001012121222200002222", 190},
            {"80E0000A1110030B0160000001012121212100002222", 200},
            {"80E00008111004090160000001012121212100002222", 210},
            {"80E00007111005080120000001012121222200002222", 220},
            {"80E000020F100601080000000101212122220000", 230},
            {"80E000020F100701080000000101212111110000", 240},
            {"80E000020F100801040000000101212100000000", 250},
        };
        // Each file-creation command is sent plain; its refusal code runs from 140 to 250.
        for (const auto& [command, code] : files)
            f->Plain(Hex(command), code);
        f->Plain(Hex("00A4000000"), 100);
        Bytes install = Hex("80D4010008");
        install.insert(install.end(), auth.begin(), auth.end());
        f->Plain(install, 260);
        f->Authenticate(auth);
        // type, id, attributes 01 01 00 00 00 00 00, the fixed value
        const std::pair<const char*, int32_t> keys[] = {
            {"0205 01010000000000 4C2A9E0B7D13F568", 600},
            {"0A08 01010000000000 4C2A9E0B7D13F568", 680},
            {"0B09 01010000000000 4C2A9E0B7D13F568", 690},
        };
        for (const auto& [data, code] : keys) {
            // Each key record is sent through its own GET CHALLENGE and wrapped WRITE KEY, with
            // the same header.
            f->Secure(issuing, Hex("84D4000111"), Hex(data), code);
        }
        Bytes pin_key_data = Hex("010601010000000000");
        pin_key_data.insert(pin_key_data.end(), pin_key.begin(), pin_key.end());
        f->Secure(issuing, Hex("84D4000111"), pin_key_data, 690);
        f->Plain(Hex("80D06263"), 300);
        // The card answers with the modulus in card byte order, followed by 01 00 01 00.
        Bytes answer = modulus_card_order;
        answer.insert(answer.end(), {0x01, 0x00, 0x01, 0x00});
        f->Plain(Hex("80D8620084"), 310, 0x9000, answer);
    }

    // Both the fixture and the library talk to the one scripted reader, so every test clears it
    // before scripting.
    const Scripted& reader_ = Reader();
    int32_t handle_ = 0;
};

TEST_F(Issuing, BlankCardIsPreparedCommandForCommand) {
    // A generated key pair: its modulus, reversed into card order, is what the scripted card
    // returns, and its DER public key is what the library must hand back.
    const RsaKey card_key;
    const Flow flow = BlankCard(Reversed(card_key.Modulus()));
    Script(flow);
    Bytes public_key(200, 0);
    uint32_t length = 0;
    // An empty issuer code with a blank card runs the whole flow; 140 bytes of DER key come back,
    // written into a 200-byte buffer.
    ASSERT_EQ(Tessera_InitCard1(handle_, public_key.data(), &length, ""), 0);
    ExpectCommands(flow, flow.steps.size());
    ASSERT_EQ(length, 140u);
    public_key.resize(140);
    EXPECT_EQ(ToHex(public_key), ToHex(card_key.DerPublicKey()));
    // Two resets: the initial one and the one before the common steps.
    size_t resets = 0;
    for (const auto& call : reader_.Calls())
        resets += call.kind == SCRIPTED_ICC_RESET;
    EXPECT_EQ(resets, 2u);
    // The stored keys are this card's.
    IssuingKeys kept{};
    LoadIssuingKeys(kBlock.data(), &kept);
    EXPECT_EQ(ToHex(kept.authentication, 8), ToHex(CardKey(tessera::MasterKey::kAuthentication)));
}

TEST_F(Issuing, EveryStepFailsWithItsOwnCode) {
    // A 132-byte modulus of 0x77 is enough here, since every run stops before the public key is
    // built.
    const Flow flow = BlankCard(Bytes(132, 0x77));
    for (size_t i = 0; i < flow.steps.size(); ++i) {
        // Refusing exchange i must return that step's own code, send exactly i + 1 commands, and
        // leave the output length (7) and the first key byte (0xEE) unchanged.
        Script(flow, i);
        Bytes public_key(140, 0xEE);
        uint32_t length = 7;
        EXPECT_EQ(Tessera_InitCard1(handle_, public_key.data(), &length, ""), flow.steps[i].refused)
            << "exchange " << i << ": " << ToHex(flow.steps[i].command);
        EXPECT_EQ(reader_.Commands().size(), i + 1) << "nothing after the failing step";
        EXPECT_EQ(length, 7u);
        EXPECT_EQ(public_key[0], 0xEE);
    }
    // GET CHALLENGE of a wrapped WRITE KEY answered 6200: 1, not 50.
    const size_t first_secure = flow.steps.size() - 10;
    ASSERT_EQ(ToHex(flow.steps[first_secure].command), "0084000008");
    // A warning status 6200 on that challenge gives 1, where a refusal gives 50.
    Script(flow, first_secure, 0x6200);
    Bytes public_key(140);
    uint32_t length = 0;
    EXPECT_EQ(Tessera_InitCard1(handle_, public_key.data(), &length, ""), 1);
}

TEST_F(Issuing, IssuingStateBranches) {
    // For each state byte and issuer code, the call must stop with `expected` after sending
    // `commands` commands.
    struct Case {
        const char* what;
        uint8_t state;
        const char* issuer_code;
        int32_t expected;
        size_t commands;
    };
    // State 8 gives 360; state 4 with a code that is not 8 characters gives 130, and so does state
    // 1 or 2 with any code. All of these stop after the state query.
    const Case cases[] = {
        {"terminated", 8, "", 360, 1},
        {"issued, 7-character code", 4, "1234567", 130, 1},
        {"issued, no code", 4, "", 130, 1},
        {"blank, with a code", 1, "12345678", 130, 1},
        {"blank (2), with a code", 2, "12345678", 130, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader_.Clear();
        for (int i = 0; i < 4; ++i)
            reader_.QueueReset(0x9000, ResetData(0xE5, kBlock));
        Bytes state(9, 0);
        state[0] = c.state;
        reader_.Answer(0x9000, state);
        Bytes public_key(140);
        uint32_t length = 0;
        EXPECT_EQ(Tessera_InitCard1(handle_, public_key.data(), &length, c.issuer_code),
                  c.expected);
        EXPECT_EQ(reader_.Commands().size(), c.commands);
    }
    // Any other state skips both branches: reset, then authentication with the issuing key.
    reader_.Clear();
    for (int i = 0; i < 4; ++i)
        reader_.QueueReset(0x9000, ResetData(0xE5, kBlock));
    // State 0 with any code: the library resets and then sends GET CHALLENGE, refused here with
    // 6A86, so the result is 50 after two commands and two resets.
    reader_.Answer(0x9000, Bytes(9, 0));
    reader_.Answer(0x6A86);
    Bytes public_key(140);
    uint32_t length = 0;
    EXPECT_EQ(Tessera_InitCard1(handle_, public_key.data(), &length, "whatever"), 50);
    const auto commands = reader_.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(ToHex(commands[1]), "0084000008");
    size_t resets = 0;
    for (const auto& call : reader_.Calls())
        resets += call.kind == SCRIPTED_ICC_RESET;
    EXPECT_EQ(resets, 2u);
}

TEST_F(Issuing, IssuedCardIsReopenedWithItsIssuerCode) {
    const Bytes auth = CardKey(tessera::MasterKey::kAuthentication);
    const Bytes pin_key = CardKey(tessera::MasterKey::kPinChange);
    Flow f;
    // State 4 with the 8-character code "ABCD1234" takes the reopening branch: select the master
    // file, authenticate under the authentication key, send the code wrapped under the PIN-change
    // key, then format and query.
    f.Plain(Hex("BFC8000009"), 350, 0x9000, Hex("04 0000000000000000"));
    f.Plain(Hex("00A4000000"), 100);
    f.Authenticate(auth);
    const Bytes code{'A', 'B', 'C', 'D', '1', '2', '3', '4'};
    f.Secure(pin_key, Hex("0404008408"), code, 90);
    f.Plain(Hex("000580500300B000"), 380);
    f.Plain(Hex("00CA80F002A000"), 720);
    // Each branch step is refused in turn and must give its own code after exactly i + 1 commands.
    const size_t branch_end = f.steps.size();
    for (size_t i = 0; i < branch_end; ++i) {
        Script(f, i);
        Bytes public_key(140);
        uint32_t length = 0;
        EXPECT_EQ(Tessera_InitCard1(handle_, public_key.data(), &length, "ABCD1234"),
                  f.steps[i].refused)
            << "exchange " << i;
        ExpectCommands(f, i + 1);
    }
    // The re-issue command is 25 bytes with Lc 0x14; 6983 gives 9.
    const size_t reissue = 5;
    ASSERT_EQ(f.steps[reissue].command.size(), 25u);
    EXPECT_EQ(f.steps[reissue].command[4], 0x14);
    // 6983 on the wrapped code gives 9 instead of the 90 of an ordinary refusal.
    Script(f, reissue, 0x6983);
    Bytes public_key(140);
    uint32_t length = 0;
    EXPECT_EQ(Tessera_InitCard1(handle_, public_key.data(), &length, "ABCD1234"), 9);
}

TEST_F(Issuing, CardStateAtResetGives1000) {
    // Reset data starting 0x61 with byte 4 set to 3 makes InitCard1 return 1000 before it sends
    // any command.
    Bytes state = ResetData(0x61, kBlock);
    state[4] = 3;
    reader_.Clear();
    reader_.QueueReset(0x9000, state);
    Bytes public_key(140);
    uint32_t length = 0;
    EXPECT_EQ(Tessera_InitCard1(handle_, public_key.data(), &length, ""), 1000);
    EXPECT_TRUE(reader_.Commands().empty());

    reader_.Clear();
    // A reset status of 6983 also gives 1000 from InitCard1.
    reader_.QueueReset(0x6983, ResetData(0xE5, kBlock));
    EXPECT_EQ(Tessera_InitCard1(handle_, public_key.data(), &length, ""), 1000)
        << "a status word above 610 from the reset as well";

    reader_.Clear();
    // FormatCard1 with the same reset data still sends its one format command before it returns
    // 1000.
    reader_.QueueReset(0x9000, state);
    reader_.Answer(0x9000);
    EXPECT_EQ(Tessera_FormatCard1(handle_), 1000);
    ASSERT_EQ(reader_.Commands().size(), 1u);
    EXPECT_EQ(ToHex(reader_.Commands()[0]), "000580500300B000");

    // A format refusal gives 380 and a reset warning gives 1. A reset status of 0x6983 comes back
    // as its own value, 27011 in decimal.
    const struct {
        uint32_t format;
        uint32_t reset;
        int32_t expected;
    } formats[] = {
        {0x9000, 0x9000, 0}, {0x6982, 0x9000, 380}, {0x9000, 0x6200, 1}, {0x9000, 0x6983, 27011}};
    for (const auto& c : formats) {
        reader_.Clear();
        reader_.QueueReset(c.reset, ResetData(0xE5, kBlock));
        reader_.Answer(c.format);
        EXPECT_EQ(Tessera_FormatCard1(handle_), c.expected);
    }
}

TEST_F(Issuing, ChunkedWrites) {
    // 300 bytes go out as 128 + 128 + 44. Each UPDATE BINARY carries its offset in P1 P2 (0000,
    // 0080, 0100) and its length as Lc (0x80, 0x80, 0x2C).
    const Bytes data = RandomBytes(300);
    reader_.Clear();
    for (int i = 0; i < 3; ++i)
        reader_.Answer(0x9000);
    ASSERT_EQ(WriteFileInChunks(handle_, data.data(), 300, Protection::kPlain).status, Status::kOk);
    auto commands = reader_.Commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(ToHex(commands[0]), "00D6000080" + ToHex(data.data(), 128));
    EXPECT_EQ(ToHex(commands[1]), "00D6008080" + ToHex(data.data() + 128, 128));
    EXPECT_EQ(ToHex(commands[2]), "00D601002C" + ToHex(data.data() + 256, 44));

    reader_.Clear();
    reader_.Answer(0x9000);
    // Exactly 128 bytes give one command, with no empty trailing chunk; zero bytes send nothing
    // and still succeed.
    ASSERT_EQ(WriteFileInChunks(handle_, data.data(), 128, Protection::kPlain).status, Status::kOk);
    EXPECT_EQ(reader_.Commands().size(), 1u) << "no partial chunk after a whole one";
    reader_.Clear();
    ASSERT_EQ(WriteFileInChunks(handle_, data.data(), 0, Protection::kPlain).status, Status::kOk);
    EXPECT_TRUE(reader_.Commands().empty());
    reader_.Clear();
    reader_.Answer(0x9000);
    // The second chunk refused with 6581 gives kWriteChunk, and the third is never sent.
    reader_.Answer(0x6581);
    EXPECT_EQ(WriteFileInChunks(handle_, data.data(), 300, Protection::kPlain).status,
              Status::kWriteChunk);
    EXPECT_EQ(reader_.Commands().size(), 2u);
}

TEST_F(Issuing, SecureChunksDrawAChallengeEach) {
    const Bytes key = Hex("0F1E2D3C4B5A6978");
    // The key set here is the one the secure writes derive their session keys from, so the
    // expected flow uses the same key.
    SetChallengeKey(key.data());
    const Bytes data = RandomBytes(200);
    Flow f;
    // 200 bytes split into 128 and 72 (Lc 0x48), and each chunk draws its own challenge, so four
    // commands are sent in all.
    f.Secure(key, Hex("04D6000080"), Bytes(data.begin(), data.begin() + 128), 500);
    f.Secure(key, Hex("04D6008048"), Bytes(data.begin() + 128, data.end()), 500);
    Script(f);
    ASSERT_EQ(WriteFileInChunks(handle_, data.data(), 200, Protection::kSecure).status,
              Status::kOk);
    ExpectCommands(f, 4);
    // 128 data bytes wrap to 145 bytes with Lc 0x8C; 72 wrap to Lc 0x54.
    EXPECT_EQ(f.steps[1].command.size(), 145u);
    EXPECT_EQ(f.steps[1].command[4], 0x8C);
    EXPECT_EQ(f.steps[3].command[4], 0x54);
    // Refusing exchange 1, the first wrapped chunk, stops after two commands.
    Script(f, 1);
    EXPECT_EQ(WriteFileInChunks(handle_, data.data(), 200, Protection::kSecure).status,
              Status::kWriteChunk);
    EXPECT_EQ(reader_.Commands().size(), 2u) << "no further chunk after a refusal";
}

TEST(IssuingFreshProcess, WriteCardWithoutInitCardFailsAuthentication) {
    // Keys that are not the card's (zero here, as before any initialisation) are refused by it.
    ReaderLibrary().Clear();
    ReaderLibrary().QueueReset(0x9000, ResetData(0xE5, kBlock));
    int32_t handle = 0;
    ASSERT_EQ(Tessera_InitEnv1(1, &handle), 0);
    // Zero issuing keys are stored under this card's block, so the EXTERNAL AUTHENTICATE
    // cryptogram is the challenge encrypted under an all-zero DES key.
    StoreIssuingKeys(kBlock.data(), IssuingKeys{});
    ReaderLibrary().Clear();
    ReaderLibrary().QueueReset(0x9000, ResetData(0xE5, kBlock));
    const Bytes challenge(8, 0x99);
    ReaderLibrary().Answer(0x9000, challenge);
    // The card refuses authentication with 6300, giving 70 before any object pointer is read, so
    // all of them can be null.
    ReaderLibrary().Answer(0x6300);
    const uint8_t unlock[8] = {};
    EXPECT_EQ(Tessera_WriteCard1(handle, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, "", 0,
                                 unlock),
              70);
    const auto commands = ReaderLibrary().Commands();
    ASSERT_EQ(commands.size(), 2u);
    // The second command must be the header followed by that zero-key cryptogram.
    EXPECT_EQ(ToHex(commands[1]), "0082000008" + ToHex(DesEcb(Bytes(8, 0), challenge)));
    EXPECT_EQ(Tessera_ClearEnv1(&handle), 0);
}

TEST_F(Issuing, PersonalisationCommandForCommand) {
    // Keys as a preceding initialisation of this card stored them.
    const Bytes issuing = CardKey(tessera::MasterKey::kIssuing);
    const Bytes auth = CardKey(tessera::MasterKey::kAuthentication);
    // The ninth issuing byte, 0x0F, matches what the blank-card flow installs with the issuing
    // key.
    IssuingKeys keys{};
    std::memcpy(keys.issuing, issuing.data(), 8);
    keys.issuing[8] = 0x0F;
    std::memcpy(keys.authentication, auth.data(), 8);
    StoreIssuingKeys(kBlock.data(), keys);

    const TestPki& pki = TestPki::Get();
    const Bytes cert = pki.Issue("Card Holder", "200101000000Z", "400101000000Z");
    // Objects whose first bytes give a short form are not written (only selected), while 1002 is
    // written as 128 plain bytes and 1004 as 200 secure bytes.
    Bytes object_1006 = Hex("307F");    // short form: nothing written
    Bytes object_1002 = Hex("30817D");  // exactly 128 bytes
    object_1002.resize(128, 0xA2);
    Bytes object_1005 = Hex("300100");    // short form again
    Bytes object_1004 = Hex("308200C4");  // 200 bytes, written securely
    object_1004.resize(200, 0xA4);
    const uint8_t unlock[8] = {'U', 'N', 'L', 'O', 'C', 'K', '0', '1'};
    const char* info = "card-info-12";

    Flow f;
    f.Authenticate(issuing);
    f.Authenticate(auth);
    // Four wrapped WRITE KEY commands under the issuing key, with codes 270, 270, 280 and 290; the
    // last two carry the unlock value after a fixed prefix.
    f.Secure(issuing, Hex("84D4000111"), Hex("030A000000000303113539313733303436"), 270);
    f.Secure(issuing, Hex("84D4000111"), Hex("0302000011110303223634393732303533"), 270);
    Bytes unlock03 = Hex("040300001111030322");
    unlock03.insert(unlock03.end(), unlock, unlock + 8);
    f.Secure(issuing, Hex("84D4000111"), unlock03, 280);
    Bytes unlock04 = Hex("080400001111030322");
    unlock04.insert(unlock04.end(), unlock, unlock + 8);
    f.Secure(issuing, Hex("84D4000111"), unlock04, 290);
    f.Plain(Hex("00A40000021007"), 400);
    // The certificate goes out in 128-byte chunks with the offset in P1 P2, for example at = 128
    // gives 00 D6 00 80 80; the last chunk carries what remains.
    for (size_t at = 0; at < cert.size(); at += 128) {
        const size_t n = std::min<size_t>(128, cert.size() - at);
        Bytes command{0x00, 0xD6, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at),
                      static_cast<uint8_t>(n)};
        command.insert(command.end(), cert.begin() + static_cast<long>(at),
                       cert.begin() + static_cast<long>(at + n));
        f.Plain(command, 500);
    }
    f.Plain(Hex("00A40000021006"), 410);
    f.Plain(Hex("00A40000021002"), 420);
    f.Plain(Hex("00D6000080") + object_1002, 500);
    f.Plain(Hex("00A40000021005"), 430);
    f.Plain(Hex("00A40000021004"), 440);
    f.Secure(issuing, Hex("04D6000080"), Bytes(object_1004.begin(), object_1004.begin() + 128),
             500);
    f.Secure(issuing, Hex("04D6008048"), Bytes(object_1004.begin() + 128, object_1004.end()), 500);
    f.Plain(Hex("00A40000021008"), 450);
    // The record is a length byte 11 for "Card Holder", the 11 name bytes and the 12 info bytes: 1
    // + 11 + 12 = 24, Lc 0x18.
    Bytes record{11};
    for (char ch : std::string("Card Holder"))
        record.push_back(static_cast<uint8_t>(ch));
    for (const char* p = info; *p; ++p)
        record.push_back(static_cast<uint8_t>(*p));
    ASSERT_EQ(record.size(), 24u);
    f.Plain(Hex("00D6000018") + record, 500);
    f.Plain(Hex("00030000"), 470);

    // A complete run must return 0 and send every scripted command in order.
    Script(f);
    ASSERT_EQ(Tessera_WriteCard1(handle_, cert.data(), object_1006.data(), object_1002.data(),
                                 object_1005.data(), object_1004.data(), 0, 0, info, 0, unlock),
              0);
    ExpectCommands(f, f.steps.size());

    // Then each exchange is refused in turn and must give its own code after exactly i + 1
    // commands.
    for (size_t i = 0; i < f.steps.size(); ++i) {
        Script(f, i);
        EXPECT_EQ(Tessera_WriteCard1(handle_, cert.data(), object_1006.data(), object_1002.data(),
                                     object_1005.data(), object_1004.data(), 0, 0, info, 0, unlock),
                  f.steps[i].refused)
            << "exchange " << i;
        EXPECT_EQ(reader_.Commands().size(), i + 1);
    }
}

}  // namespace
}  // namespace tessera::test

#endif
