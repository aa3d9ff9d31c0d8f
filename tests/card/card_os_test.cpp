// The card operating system driven through its C++ interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fixtures.h"
#include "tessera/card/status.h"

namespace tessera::card::test {
namespace {

// --- reset data ------------------------------------------------------------------------------

TEST(ResetData, LayoutFollowsKindAndCardState) {
    // In state 0 both kinds answer long reset data ending in the image's serial; in each other
    // state listed the answer is five bytes whose last byte is the card state.
    struct Case {
        CardKind kind;
        uint8_t state;
        const char* expected;
    };
    const Case cases[] = {
        {CardKind::kReaderCard, 0, "3BE80000001032547698BADCFE"},
        {CardKind::kUsbToken, 0, "3B7011001032547698BADCFE"},
        {CardKind::kReaderCard, 1, "3B61000001"},
        {CardKind::kUsbToken, 3, "3B61000003"},
        {CardKind::kReaderCard, 4, "3B61000004"},
    };
    for (const Case& c : cases) {
        CardImage image = BlankImage(c.kind);
        image.card_state = c.state;
        // A seeded random source keeps the card deterministic; only the reset data is compared.
        CardOs card(image, MakeSeededRandom("atr"));
        EXPECT_EQ(Hex(card.Reset()), c.expected) << "state " << int(c.state);
    }
}

// PC/SC services parse the reset data as an ISO/IEC 7816-3 ATR: T0's upper nibble announces the
// interface bytes TA1..TD1, TDi's upper nibble the next ones, T0's lower nibble the number of
// historical bytes; a check byte follows only when a protocol other than T=0 is announced.
// Returns the length of the ATR that the structure describes.
size_t StructuralAtrLength(const Bytes& atr) {
    // Without T0 there is no structure to read, and 0 never equals an expected length.
    if (atr.size() < 2)
        return 0;
    // i is the index of the last structural byte read, starting at T0; y holds the presence bits
    // for the next TA, TB, TC and TD.
    size_t i = 1;
    uint8_t y = atr[1] >> 4;
    const size_t historical = atr[1] & 0x0F;
    bool needs_check_byte = false;
    for (;;) {
        // Bits 0 to 2 each announce one of TA, TB and TC, and each moves i on by one byte.
        for (int bit = 0; bit < 3; ++bit)
            if (y & (1 << bit))
                ++i;
        if (!(y & 0x8))
            break;
        // Bit 3 announces TD, read at the new i; reset data that ends before it gives 0.
        ++i;
        if (i >= atr.size())
            return 0;
        // A non-zero lower nibble in any TD names a protocol other than T=0, which requires the
        // check byte.
        if ((atr[i] & 0x0F) != 0)
            needs_check_byte = true;
        y = atr[i] >> 4;
    }
    // Counts through the last interface byte, then historical and check bytes. For 3B61000001, T0
    // 0x61 gives y 6, TB and TC move i to 3, no TD, so 3 + 1 + 1 = 5; for the reader card's
    // 3BE8..., TD at index 4 is 00, giving 4 + 1 + 8 = 13.
    return i + 1 + historical + (needs_check_byte ? 1 : 0);
}

// Reset data must use the direct convention, have the length its own structure describes and fit
// in 33 bytes; the token in state 0 expects 5 although its data is 12 bytes.
TEST(ResetData, WellFormedAtrsExceptTheTokensSurplusBytes) {
    struct Case {
        CardKind kind;
        uint8_t state;
        size_t structural_length;  // the token's T0 0x70 leaves no room for the serial
    };
    const Case cases[] = {
        {CardKind::kReaderCard, 0, 13},
        {CardKind::kUsbToken, 0, 5},
        {CardKind::kReaderCard, 2, 5},
        {CardKind::kUsbToken, 4, 5},
    };
    for (const Case& c : cases) {
        CardImage image = BlankImage(c.kind);
        image.card_state = c.state;
        const Bytes atr = ResetData(image);
        EXPECT_EQ(atr[0], 0x3B) << "direct convention";
        EXPECT_EQ(StructuralAtrLength(atr), c.structural_length) << Hex(atr);
        EXPECT_LE(atr.size(), 33u) << "longest ATR a PC/SC service keeps";
    }
}

TEST(ResetData, CardKeyBytesComeFromTheSerial) {
    // Bytes 4..11 change with the serial: the reader card's with its first seven bytes (byte 4
    // is TD1), the token's with all eight.
    for (CardKind kind : {CardKind::kReaderCard, CardKind::kUsbToken}) {
        for (size_t changed = 0; changed < 8; ++changed) {
            CardImage a = BlankImage(kind);
            CardImage b = a;
            b.serial[changed] ^= 0x01;
            const Bytes ra = ResetData(a);
            const Bytes rb = ResetData(b);
            // Compares bytes 4 to 11 of the two reset datas, eight bytes in each.
            const bool block_differs = !std::equal(ra.begin() + 4, ra.begin() + 12, rb.begin() + 4);
            const bool expected = kind == CardKind::kUsbToken || changed < 7;
            EXPECT_EQ(block_differs, expected) << "kind " << int(kind) << " byte " << changed;
        }
    }
}

// Two cards made from the system random source get different serials, and the issuing keys derived
// from their reset data differ too.
TEST(ResetData, RandomSerialsDifferSoDerivedCardKeysDiffer) {
    auto random = MakeSystemRandom();
    const CardImage a = MakeNewCard({}, *random);
    const CardImage b = MakeNewCard({}, *random);
    ASSERT_NE(a.serial, b.serial);
    EXPECT_NE(DeriveCardKeys(ResetData(a)).issuing, DeriveCardKeys(ResetData(b)).issuing);
}

// A card in card state 3 still runs the format command and the issuing-state query with 9000.
TEST(ResetData, CardInACardStateStillAnswersCommands) {
    CardImage image = BlankImage();
    image.card_state = 3;
    CardUnderTest card(image);
    EXPECT_EQ(card.Sw("000580500300B000"), sw::kOk);
    EXPECT_EQ(card.Sw("BFC8000009"), sw::kOk);
}

// --- command parsing ---------------------------------------------------------------------------

TEST(Parsing, MalformedOrUnknownCommandsAreRefused) {
    // Length checks follow the APDU's own Lc and Le: a header without its body, a body shorter
    // than Lc, or a byte after Le is a wrong length; an unknown INS, a proprietary class on SELECT
    // and a wrong P1 each get their own status.
    CardUnderTest card(BlankImage());
    struct Case {
        std::string hex;
        uint16_t sw;
    };
    const Case cases[] = {
        {"00", sw::kWrongLength},
        {"00A400", sw::kWrongLength},
        {"00A40000031007", sw::kWrongLength},      // Lc 3, two data bytes
        {"00A4000002100700FF", sw::kWrongLength},  // one byte too many after Le
        {"00EE000000", sw::kInsNotSupported},
        {"80A40000021007", sw::kClaNotSupported},
        {"00A40100021007", sw::kWrongP1P2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(card.Sw(c.hex), c.sw) << c.hex;
    }
    // 262 bytes exceed the longest short APDU: 4 header bytes + Lc + 255 data bytes + Le = 261.
    EXPECT_EQ(card.Sw(Bytes(262, 0x00)), sw::kWrongLength);
}

// --- challenge ---------------------------------------------------------------------------------

TEST(Challenge, AnswersTheRequestedLengthWithFreshBytes) {
    // GET CHALLENGE answers exactly Le bytes, 8 or 10 here; two 8-byte challenges differ, and Le 0
    // is refused rather than taken as a default length.
    CardUnderTest card(BlankImage());
    const Answer a = card.t().Send("0084000008");
    const Answer b = card.t().Send("0084000008");
    const Answer c = card.t().Send("008400000A");
    EXPECT_EQ(a.sw, sw::kOk);
    EXPECT_EQ(a.data.size(), 8u);
    EXPECT_EQ(c.data.size(), 10u);
    EXPECT_NE(a.data, b.data);
    EXPECT_EQ(card.Sw("0084000000"), sw::kWrongLength);
}

// Cards with the same seed draw the same challenge, and a different seed draws a different one.
TEST(Challenge, SeedMakesTheStreamReproducible) {
    CardUnderTest one(BlankImage(), "seed-1");
    CardUnderTest same(BlankImage(), "seed-1");
    CardUnderTest other(BlankImage(), "seed-2");
    const Bytes first = one.t().Send("0084000008").data;
    EXPECT_EQ(first, same.t().Send("0084000008").data);
    EXPECT_NE(first, other.t().Send("0084000008").data);
}

// --- issuing -----------------------------------------------------------------------------------

TEST(Issuing, ProductSequenceBuildsTheFileSystemKeysAndKeyPair) {
    // Before issuing the state query answers 9 bytes: the issuing state, then the eight serial
    // bytes.
    CardUnderTest card(BlankImage());
    EXPECT_EQ(Hex(card.t().Send("BFC8000009").data),
              "01" + Hex(Bytes(kSerial.begin(), kSerial.end())));
    Bytes public_key;
    // InitBlankCard runs the whole issuing sequence and hands back the card's public key.
    ASSERT_EQ(card.flows().InitBlankCard(&public_key), sw::kOk);
    const CardImage& image = card.os().image();
    EXPECT_EQ(image.issuing_state, issuing::kPrepared);
    // Both installed card keys are the ones the fixture derives, and the issuing key carries the
    // trailer byte 0x0F.
    EXPECT_EQ(image.issuing_key, card.keys().issuing);
    EXPECT_EQ(image.issuing_key_trailer, 0x0F);
    EXPECT_EQ(image.authentication_key, card.keys().authentication);
    ASSERT_TRUE(image.master_file.has_value());
    EXPECT_EQ(image.master_file->size, 16384);
    const std::map<uint16_t, uint16_t> sizes = {{0x1001, 256},  {0x1002, 288}, {0x1003, 352},
                                                {0x1004, 352},  {0x1005, 288}, {0x1006, 2048},
                                                {0x1007, 2048}, {0x1008, 1024}};
    ASSERT_EQ(image.files.size(), sizes.size());
    for (const auto& [id, size] : sizes) {
        EXPECT_EQ(image.files.at(id).size, size) << std::hex << id;
    }
    // Keys 05, 08 and 09 all get the same fixed value, while key 06 gets the PIN-change card key
    // used for secure messaging in later tests.
    for (uint8_t id : {0x05, 0x08, 0x09}) {
        EXPECT_EQ(Hex(Bytes(image.keys.at(id).value.begin(), image.keys.at(id).value.end())),
                  "4C2A9E0B7D13F568");
    }
    EXPECT_EQ(image.keys.at(0x06).value, card.keys().pin_change);
    ASSERT_TRUE(image.key_pair.has_value());
    // The public key is 132 bytes: the modulus in reversed byte order, then four fixed bytes.
    ASSERT_EQ(public_key.size(), 132u);
    EXPECT_EQ(Reverse(Bytes(public_key.begin(), public_key.begin() + 128)),
              image.key_pair->modulus);
    EXPECT_EQ(Hex(Bytes(public_key.begin() + 128, public_key.end())), "01000100");
    // After InitBlankCard the state query reports prepared.
    EXPECT_EQ(card.t().Send("BFC8000009").data.at(0), issuing::kPrepared);
}

TEST(Issuing, PersonalisationInstallsPinsAndWritesFilesThenCloses) {
    // WriteCard personalises a prepared card, writing the certificate, PINs, unlock code and files
    // 1004 and 1008, and then closes issuing.
    CardUnderTest card(PreparedImage());
    ASSERT_EQ(card.flows().WriteCard(Certificate(), kUnlockCode, Object1004(), CardInfo()),
              sw::kOk);
    const CardImage& image = card.os().image();
    EXPECT_EQ(image.issuing_state, issuing::kClosed);
    EXPECT_EQ(image.files.at(0x1007).data, Certificate());
    EXPECT_EQ(image.files.at(0x1004).data, Object1004());  // written through secure messaging
    EXPECT_EQ(image.files.at(0x1008).data, CardInfo());
    // Key 0A holds the application PIN and key 02 the user PIN; key 03 is of unlock-code type and
    // key 04 holds the unlock code itself.
    EXPECT_EQ(Bytes(image.keys.at(0x0A).value.begin(), image.keys.at(0x0A).value.end()),
              Text("59173046"));
    EXPECT_EQ(Bytes(image.keys.at(0x02).value.begin(), image.keys.at(0x02).value.end()),
              Text("64972053"));
    EXPECT_EQ(image.keys.at(0x03).type, key_type::kUnlockCode);
    EXPECT_EQ(Bytes(image.keys.at(0x04).value.begin(), image.keys.at(0x04).value.end()),
              kUnlockCode);
    EXPECT_EQ(card.t().Send("BFC8000009").data.at(0), issuing::kClosed);
}

TEST(Issuing, IssuingStateQueryChecksLe) {
    CardUnderTest card(BlankImage());
    // Le 00 gets all 9 bytes; a wrong fixed Le gets 6C09, whose low byte gives the correct length,
    // 9.
    EXPECT_EQ(card.t().Send("BFC8000000").data.size(), 9u);
    EXPECT_EQ(card.Sw("BFC8000005"), 0x6C09);
}

TEST(Issuing, IssuingCardKeyInstallsOnlyOnce) {
    CardUnderTest card(BlankImage());
    // Installing the issuing card key takes 9 data bytes, the key and its trailer; a second
    // install on the same card is refused.
    const Bytes install = Concat(H("00CA804009"), H("01020304050607080F"));
    EXPECT_EQ(card.Sw(install), sw::kOk);
    EXPECT_EQ(card.Sw(install), sw::kConditionsNotSatisfied);
    // Lc 08 followed by only seven data bytes is a wrong length.
    EXPECT_EQ(card.Sw("00CA80400801020304050607"), sw::kWrongLength);
}

// After both card keys are authenticated a closed card still refuses every issuing command, and
// its image stays identical to IssuedImage.
TEST(Issuing, ClosedCardRefusesIssuingCommands) {
    CardUnderTest card(IssuedImage());
    ASSERT_EQ(card.flows().ExternalAuthenticate(card.keys().issuing), sw::kOk);
    ASSERT_EQ(card.flows().ExternalAuthenticate(card.keys().authentication), sw::kOk);
    EXPECT_EQ(card.Sw(cmd::kCreateFiles[1]), sw::kConditionsNotSatisfied);
    EXPECT_EQ(card.Sw("80D06263"), sw::kConditionsNotSatisfied);
    EXPECT_EQ(card.Sw("00CA80F002A000"), sw::kConditionsNotSatisfied);
    EXPECT_EQ(card.Sw("00030000"), sw::kConditionsNotSatisfied);
    EXPECT_EQ(card.flows().SendSecure(H(cmd::kWriteUserPin), card.keys().issuing).sw,
              sw::kConditionsNotSatisfied);
    // Format is refused with security not satisfied here, not with conditions not satisfied.
    EXPECT_EQ(card.Sw("000580500300B000"), sw::kSecurityNotSatisfied);
    EXPECT_EQ(card.os().image(), IssuedImage());
}

// Re-issuing with the issuer code returns the card to prepared: the issuing key stays, PINs and
// certificate go, and a new key pair is made.
TEST(Issuing, ReissueWithTheIssuerCodeLetsTheCardBeIssuedAgain) {
    CardUnderTest card(IssuedImage());
    Bytes public_key;
    ASSERT_EQ(card.flows().InitIssuedCard("ISSUER42", &public_key), sw::kOk);
    const CardImage& image = card.os().image();
    EXPECT_EQ(image.issuing_state, issuing::kPrepared);
    EXPECT_EQ(image.issuing_key, IssuedImage().issuing_key);  // format keeps it
    EXPECT_FALSE(image.keys.contains(0x02));                  // PINs come with personalisation
    EXPECT_TRUE(image.files.at(0x1007).data.empty());
    EXPECT_NE(image.key_pair, IssuedImage().key_pair);
    // With the PINs removed, VERIFY finds no PIN at all.
    EXPECT_EQ(card.Sw(VerifyUserPin(kUserPin)), sw::kDataNotFound);
    // And it can be personalised again.
    EXPECT_EQ(card.flows().WriteCard(Certificate(), kUnlockCode, Object1004(), CardInfo()),
              sw::kOk);
}

TEST(Issuing, WrongIssuerCodeCountsDownAndBlocks) {
    CardUnderTest card(IssuedImage());
    // Each attempt below starts from a reset, authenticates with the authentication card key and
    // sends the 8-byte issuer code over secure messaging under the PIN-change key.
    const Bytes reissue_wrong = Concat(H("0404008408"), Text("ISSUER00"));
    const Bytes reissue_right = Concat(H("0404008408"), Text("ISSUER42"));
    auto reissue = [&](const Bytes& command) {
        card.t().Reset();
        EXPECT_EQ(card.flows().ExternalAuthenticate(card.keys().authentication), sw::kOk);
        return card.flows().SendSecure(command, card.keys().pin_change).sw;
    };
    // Three tries: 63C2 and 63C1 count down, the third wrong code blocks, and afterwards even the
    // right code is refused and format stays unavailable.
    EXPECT_EQ(reissue(reissue_wrong), 0x63C2);
    EXPECT_EQ(reissue(reissue_wrong), 0x63C1);
    EXPECT_EQ(reissue(reissue_wrong), sw::kBlocked);
    EXPECT_EQ(reissue(reissue_right), sw::kBlocked);
    EXPECT_EQ(card.Sw("000580500300B000"), sw::kSecurityNotSatisfied);
    EXPECT_EQ(card.os().image().issuer_code_tries_left, 0);
}

// With only the issuing card key authenticated the reissue is refused, even under a valid
// secure-messaging wrapper.
TEST(Issuing, ReissueNeedsTheAuthenticationCardKey) {
    CardUnderTest card(IssuedImage());
    ASSERT_EQ(card.flows().ExternalAuthenticate(card.keys().issuing), sw::kOk);
    EXPECT_EQ(card.flows()
                  .SendSecure(Concat(H("0404008408"), Text("ISSUER42")), card.keys().pin_change)
                  .sw,
              sw::kSecurityNotSatisfied);
}

// Format of a prepared card removes files, PINs, authentication key and key pair but keeps the
// issuing key and the prepared state, so CommonInitSteps can run again without reinstalling the
// issuing key.
TEST(Issuing, FormatOfAnUnclosedCardKeepsOnlyTheIssuingCardKey) {
    CardUnderTest card(PreparedImage());
    EXPECT_EQ(card.Sw("000580500300B000"), sw::kOk);
    const CardImage& image = card.os().image();
    EXPECT_FALSE(image.master_file.has_value());
    EXPECT_TRUE(image.files.empty());
    EXPECT_TRUE(image.keys.empty());
    EXPECT_FALSE(image.authentication_key.has_value());
    EXPECT_FALSE(image.key_pair.has_value());
    EXPECT_EQ(image.issuing_key, PreparedImage().issuing_key);
    EXPECT_EQ(image.issuing_state, issuing::kPrepared);
    // The common steps run again from here.
    EXPECT_EQ(card.flows().CommonInitSteps(nullptr), sw::kOk);
}

// A blank card formats without error and stays blank.
TEST(Issuing, FormatOfABlankCardLeavesItBlank) {
    CardUnderTest card(BlankImage());
    EXPECT_EQ(card.Sw("000580500300B000"), sw::kOk);
    EXPECT_EQ(card.os().image().issuing_state, issuing::kBlank);
}

// A terminated card keeps answering the state query, GET CHALLENGE, SELECT and READ BINARY; every
// other command listed gets conditions not satisfied.
TEST(Issuing, TerminatedCardAnswersOnlyQueriesSelectionReadsAndChallenges) {
    CardImage image = IssuedImage();
    image.issuing_state = issuing::kTerminated;
    CardUnderTest card(image);
    EXPECT_EQ(card.t().Send("BFC8000009").data.at(0), issuing::kTerminated);
    EXPECT_EQ(card.Sw("0084000008"), sw::kOk);
    EXPECT_EQ(card.Sw("00A40000021008"), sw::kOk);
    EXPECT_EQ(card.Sw("00B0000001"), sw::kOk);
    for (const char* refused : {"0020008A083539313733303436", "000580500300B000", "00CA80F002A000",
                                "80D8620084", "00820000080000000000000000"}) {
        EXPECT_EQ(card.Sw(refused), sw::kConditionsNotSatisfied) << refused;
    }
}

// Key generation needs the issuing card key; it then answers 9000 without data and replaces the
// key pair.
TEST(Issuing, KeyGenerationAnswersNoDataAndReplacesTheKeyPair) {
    CardUnderTest card(PreparedImage());
    EXPECT_EQ(card.Sw("80D06263"), sw::kSecurityNotSatisfied);
    ASSERT_EQ(card.flows().ExternalAuthenticate(card.keys().issuing), sw::kOk);
    const Answer a = card.t().Send(H("80D06263"), 2);
    EXPECT_EQ(a.sw, sw::kOk);
    EXPECT_TRUE(a.data.empty());
    EXPECT_NE(card.os().image().key_pair, PreparedImage().key_pair);
    // Reading the public key with Le 0x80 gets 6C84: the key is 0x84, 132 bytes long.
    EXPECT_EQ(card.Sw("80D8620080"), 0x6C84);
}

// --- files -------------------------------------------------------------------------------------

TEST(Files, ReadBinaryEndsCleanlyForBothReadRules) {
    // file written length, offset, Le -> status, number of bytes
    struct Case {
        size_t offset;
        uint8_t le;
        uint16_t sw;
        size_t bytes;
    };
    // File 1007 has 1000 of its 2048 bytes written. Offset 896 with Le 0x80 gets 6C68, since 0x68
    // = 104 = 1000 − 896 bytes are left; Le 00 answers what is left, at most 200 bytes, and Le
    // 0xC9, 201, is refused.
    const Case cases[] = {
        {0, 0x80, sw::kOk, 128},
        {896, 0x80, 0x6C68, 0},
        {896, 0x68, sw::kOk, 104},
        {1000, 0x80, 0x6C00, 0},
        {1000, 0x00, sw::kOk, 0},
        {0, 0x00, sw::kOk, 200},
        {900, 0x00, sw::kOk, 100},
        {2048, 0x01, 0x6C00, 0},
        {2049, 0x01, sw::kOffsetOutsideFile, 0},
        {0, 0xC9, sw::kWrongLength, 0},
    };
    // Reading the certificate file needs the application PIN since the last reset.
    CardUnderTest card(IssuedImage());
    ASSERT_EQ(card.Sw(cmd::kVerifyAppPin), sw::kOk);
    ASSERT_EQ(card.Sw("00A40000021007"), sw::kOk);
    for (const Case& c : cases) {
        const Bytes read = {0x00, 0xB0, static_cast<uint8_t>(c.offset >> 8),
                            static_cast<uint8_t>(c.offset), c.le};
        const Answer a = card.t().Send(read);
        EXPECT_EQ(a.sw, c.sw) << Hex(read);
        EXPECT_EQ(a.data.size(), c.bytes) << Hex(read);
        // Each successful read must return the certificate's bytes starting at the requested
        // offset.
        if (c.sw == sw::kOk) {
            EXPECT_TRUE(std::equal(a.data.begin(), a.data.end(), Certificate().begin() + c.offset));
        }
    }
}

// At or past the written length nothing is left to read, whether the file is empty or partly
// written: Le 00 answers 9000 with no data, a fixed Le 6C00, an offset past the size 6B00.
TEST(Files, ReadBinaryAtOrPastTheWrittenLength) {
    struct Case {
        uint16_t file;  // 1003: size 352, nothing written; 1007: size 2048, 1000 bytes written
        size_t offset;
        uint8_t le;
        uint16_t sw;
    };
    // Offsets up to and including the file's size are accepted even with nothing written; only
    // 353, one past 352, is outside the file.
    const Case cases[] = {
        {0x1003, 0, 0x00, sw::kOk},
        {0x1003, 1, 0x00, sw::kOk},
        {0x1003, 352, 0x00, sw::kOk},
        {0x1003, 200, 0x10, 0x6C00},
        {0x1003, 353, 0x00, sw::kOffsetOutsideFile},
        {0x1007, 1000, 0x00, sw::kOk},
        {0x1007, 1001, 0x00, sw::kOk},
        {0x1007, 2048, 0x00, sw::kOk},
        {0x1007, 1500, 0x01, 0x6C00},
    };
    CardUnderTest card(IssuedImage());
    ASSERT_EQ(card.Sw(cmd::kVerifyAppPin), sw::kOk);
    for (const Case& c : cases) {
        const Bytes select = {0x00,
                              0xA4,
                              0x00,
                              0x00,
                              0x02,
                              static_cast<uint8_t>(c.file >> 8),
                              static_cast<uint8_t>(c.file)};
        // Each case reselects its file, so the read is judged against that file's size and written
        // length.
        ASSERT_EQ(card.Sw(select), sw::kOk);
        const Bytes read = {0x00, 0xB0, static_cast<uint8_t>(c.offset >> 8),
                            static_cast<uint8_t>(c.offset), c.le};
        const Answer a = card.t().Send(read);
        EXPECT_EQ(a.sw, c.sw) << Hex(select) << " " << Hex(read);
        EXPECT_TRUE(a.data.empty()) << Hex(select) << " " << Hex(read);
    }
}

TEST(Files, BothEditionsReadTheWholeCertificate) {
    // Lengths on both sides of the issued certificate's 1000 bytes, a full 2048-byte file and a
    // single byte are each read with both editions' strategies, chosen by token.
    for (size_t length : {1000u, 1024u, 128u, 1u, 2048u}) {
        CardImage image = IssuedImage();
        // FakeDer is asked for at least 4 bytes and then cut to length, so the 1-byte case holds
        // only its first byte.
        image.files.at(0x1007).data = FakeDer(std::max<size_t>(length, 4), 7);
        image.files.at(0x1007).data.resize(length);
        for (bool token : {false, true}) {
            CardUnderTest card(image);
            ASSERT_EQ(card.Sw(cmd::kVerifyAppPin), sw::kOk);
            ASSERT_EQ(card.Sw("00A40000021007"), sw::kOk);
            Bytes read;
            EXPECT_EQ(card.flows().ReadCertificate(token, read).sw, sw::kOk)
                << length << (token ? " token" : " issuing");
            EXPECT_EQ(read, image.files.at(0x1007).data) << length;
        }
    }
}

// File 1008 needs no PIN; its first byte, 05, gives the length of the information that follows
// from offset 1.
TEST(Files, CardInformationReadsWithoutPin) {
    CardUnderTest card(IssuedImage());
    ASSERT_EQ(card.Sw("00A40000021008"), sw::kOk);
    const Answer length = card.t().Send("00B0000001");
    ASSERT_EQ(length.sw, sw::kOk);
    ASSERT_EQ(Hex(length.data), "05");
    const Answer info = card.t().Send("00B0000105");
    EXPECT_EQ(info.sw, sw::kOk);
    EXPECT_EQ(Hex(info.data), "A1A2A3A4A5");
}

TEST(Files, UpdateBinaryChecksRightsSelectionAndBounds) {
    CardUnderTest card(PreparedImage());
    // Without the issuing card key the write is refused before the missing selection is noticed.
    EXPECT_EQ(card.Sw("00D60000020102"), sw::kSecurityNotSatisfied);
    ASSERT_EQ(card.flows().ExternalAuthenticate(card.keys().issuing), sw::kOk);
    // After authentication the same write fails for lack of a selected file.
    EXPECT_EQ(card.Sw("00D60000020102"), sw::kNoCurrentFile);
    ASSERT_EQ(card.Sw("00A40000021002"), sw::kOk);  // 288 bytes
    struct Case {
        const char* command;
        uint16_t sw;
    };
    const Case cases[] = {
        {"00D6011F020102", sw::kNotEnoughMemory},  // 287 + 2 > 288
        {"00D60000030102", sw::kWrongLength},      // Lc 3, two bytes
        {"00D6012101AA", sw::kOffsetOutsideFile},  // offset 289
        {"00D6800001AA", sw::kWrongP1P2},
        {"00D60000", sw::kWrongLength},
        {"00D6011E02BBCC", sw::kOk},  // last two bytes
        {"00D6000402DDEE", sw::kOk},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(card.Sw(c.command), c.sw) << c.command;
    }
    const Bytes& data = card.os().image().files.at(0x1002).data;
    ASSERT_EQ(data.size(), 288u);  // written up to the end; the gap reads as zeros
    EXPECT_EQ(Hex(Bytes(data.begin(), data.begin() + 6)), "00000000DDEE");
    EXPECT_EQ(Hex(Bytes(data.end() - 2, data.end())), "BBCC");
}

TEST(Files, CreateFileChecksRightsExistenceAndRoom) {
    CardUnderTest card(BlankImage());
    // Installs the issuing card key with trailer 0x0F so that external authentication becomes
    // possible.
    ASSERT_EQ(card.Sw(Concat(
                  H("00CA804009"),
                  Concat(Bytes(card.keys().issuing.begin(), card.keys().issuing.end()), H("0F")))),
              sw::kOk);
    EXPECT_EQ(card.Sw(cmd::kCreateFiles[0]), sw::kSecurityNotSatisfied);
    ASSERT_EQ(card.flows().ExternalAuthenticate(card.keys().issuing), sw::kOk);
    // Without a master file no child file can be created, and SELECT of the master file finds
    // nothing.
    EXPECT_EQ(card.Sw(cmd::kCreateFiles[1]), sw::kFileNotFound);  // no master file yet
    EXPECT_EQ(card.Sw("00A4000000"), sw::kFileNotFound);
    // Creating the same file a second time answers file exists.
    EXPECT_EQ(card.Sw(cmd::kCreateFiles[0]), sw::kOk);
    EXPECT_EQ(card.Sw(cmd::kCreateFiles[0]), sw::kFileExists);
    EXPECT_EQ(card.Sw(cmd::kCreateFiles[1]), sw::kOk);
    EXPECT_EQ(card.Sw(cmd::kCreateFiles[1]), sw::kFileExists);
    EXPECT_EQ(card.Sw("80E00002052001010000"), sw::kWrongData);        // size 0
    EXPECT_EQ(card.Sw("80E00002072002014000"), sw::kWrongLength);      // Lc 7, 5 bytes
    EXPECT_EQ(card.Sw("80E0000205200201C000"), sw::kNotEnoughMemory);  // 48 KiB > 16 KiB room
    // The refused creations left no file 2002, while file 1001 can now be selected.
    EXPECT_EQ(card.Sw("00A40000022002"), sw::kFileNotFound);
    EXPECT_EQ(card.Sw("00A40000021001"), sw::kOk);
}

// --- PINs --------------------------------------------------------------------------------------

TEST(Pins, VerifyBeforeAnyPinExistsAnswersDataNotFound) {
    // A prepared card has no PIN keys yet, so VERIFY answers data not found instead of counting a
    // try.
    CardUnderTest card(PreparedImage());
    EXPECT_EQ(card.Sw(cmd::kVerifyAppPin), sw::kDataNotFound);
    EXPECT_EQ(card.Sw(VerifyUserPin(kUserPin)), sw::kDataNotFound);
    EXPECT_EQ(card.Sw("0020008508" + Hex(kUserPin)), sw::kDataNotFound);  // key 05 is no PIN
}

// Each PIN has three tries and a correct PIN refills them; VERIFY with no data reports the state
// without spending one. The unlock code, with its own counter, sets the new PIN and refills its
// tries, shown as 63C3 until that PIN is verified.
TEST(Pins, TriesCountDownBlockAndUnlock) {
    CardUnderTest card(IssuedImage());
    const Bytes new_pin = Text("24681357");
    const Bytes unlock_right = Concat(Concat(H("802C828310"), kUnlockCode), new_pin);
    const Bytes unlock_wrong = Concat(Concat(H("802C828310"), kWrongPin), new_pin);
    struct Step {
        Bytes command;
        uint16_t sw;
    };
    const Step steps[] = {
        {VerifyUserPin(kWrongPin), 0x63C2},
        {VerifyUserPin(kWrongPin), 0x63C1},
        {VerifyUserPin(kUserPin), sw::kOk},
        {VerifyUserPin(kWrongPin), 0x63C2},
        {VerifyUserPin(kWrongPin), 0x63C1},
        {VerifyUserPin(kWrongPin), sw::kBlocked},
        {VerifyUserPin(kUserPin), sw::kBlocked},
        {H("0020008200"), sw::kBlocked},
        {unlock_wrong, 0x63C2},
        {unlock_right, sw::kOk},
        {H("0020008200"), 0x63C3},
        {VerifyUserPin(kUserPin), 0x63C2},
        {VerifyUserPin(new_pin), sw::kOk},
        {H("0020008200"), sw::kOk},
    };
    // i numbers the steps in failure messages.
    int i = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(card.Sw(step.command), step.sw) << "step " << i++ << " " << Hex(step.command);
    }
}

// The unlock code has its own three tries; once it is blocked the right code is refused too.
TEST(Pins, UnlockCodeBlocksAfterThreeWrongTries) {
    CardUnderTest card(IssuedImage());
    const Bytes wrong = Concat(Concat(H("802C828310"), kWrongPin), kUserPin);
    EXPECT_EQ(card.Sw(wrong), 0x63C2);
    EXPECT_EQ(card.Sw(wrong), 0x63C1);
    EXPECT_EQ(card.Sw(wrong), sw::kBlocked);
    EXPECT_EQ(card.Sw(Concat(Concat(H("802C828310"), kUnlockCode), kUserPin)), sw::kBlocked);
}

// One wrong try on each PIN, then the right application PIN: only key 0A is refilled, while key 02
// stays at 2.
TEST(Pins, ApplicationPinHasItsOwnCounter) {
    CardUnderTest card(IssuedImage());
    EXPECT_EQ(card.Sw("0020008A08" + Hex(kWrongPin)), 0x63C2);
    EXPECT_EQ(card.Sw(VerifyUserPin(kWrongPin)), 0x63C2);
    EXPECT_EQ(card.Sw(cmd::kVerifyAppPin), sw::kOk);
    EXPECT_EQ(card.os().image().keys.at(0x0A).tries_left, kMaxTries);
    EXPECT_EQ(card.os().image().keys.at(0x02).tries_left, 2);
}

TEST(Pins, ChangeOverSecureMessagingChecksTheCurrentPin) {
    CardUnderTest card(IssuedImage());
    const Bytes new_pin = Text("11112222");
    const Bytes change = Concat(Concat(H("845E018210"), kUserPin), new_pin);
    const Bytes change_wrong = Concat(Concat(H("845E018210"), kWrongPin), new_pin);
    // A wrong current PIN counts down the user PIN even through secure messaging.
    EXPECT_EQ(card.flows().SendSecure(change_wrong, card.keys().pin_change).sw, 0x63C2);
    // Wrapped under the issuing card key instead of the PIN-change key, the command fails its
    // secure-messaging check.
    EXPECT_EQ(card.flows().SendSecure(change, card.keys().issuing).sw, sw::kSecureMessagingWrong);
    EXPECT_EQ(card.flows().SendSecure(change, card.keys().pin_change).sw, sw::kOk);
    // The successful change also refills the try spent by the wrong attempt.
    EXPECT_EQ(card.os().image().keys.at(0x02).tries_left, kMaxTries);
    EXPECT_EQ(card.Sw(VerifyUserPin(new_pin)), sw::kOk);
    // The same change sent plain, with class 80, is refused.
    EXPECT_EQ(card.Sw(Concat(H("805E018210"), Concat(kUserPin, new_pin))),
              sw::kSecureMessagingRequired);
}

// --- access rules ------------------------------------------------------------------------------

TEST(Access, PrivateKeyAndCertificateNeedTheirPinsSinceTheLastReset) {
    // Each PIN's rights last from its VERIFY until the next reset.
    CardUnderTest card(IssuedImage());
    const Bytes sign = Concat(H("80F2830014"), Bytes(20, 0x11));
    const Bytes decrypt = Concat(H("80F8840080"), Bytes(128, 0x01));
    EXPECT_EQ(card.Sw(sign), sw::kSecurityNotSatisfied);
    EXPECT_EQ(card.Sw(decrypt), sw::kSecurityNotSatisfied);
    ASSERT_EQ(card.Sw("00A40000021007"), sw::kOk);
    EXPECT_EQ(card.Sw("00B0000080"), sw::kSecurityNotSatisfied);

    // The application PIN opens the certificate and decryption, but signing still needs the user
    // PIN.
    ASSERT_EQ(card.Sw(cmd::kVerifyAppPin), sw::kOk);
    EXPECT_EQ(card.Sw("00B0000080"), sw::kOk);
    EXPECT_EQ(card.Sw(decrypt), sw::kOk);
    EXPECT_EQ(card.Sw(sign), sw::kSecurityNotSatisfied);  // the application PIN is not enough
    ASSERT_EQ(card.Sw(VerifyUserPin(kUserPin)), sw::kOk);
    EXPECT_EQ(card.Sw(sign), sw::kOk);

    EXPECT_EQ(card.Sw(VerifyUserPin(kWrongPin)), 0x63C2);  // a failed VERIFY withdraws it
    EXPECT_EQ(card.Sw(sign), sw::kSecurityNotSatisfied);

    // A reset withdraws the application PIN's rights as well.
    card.t().Reset();
    EXPECT_EQ(card.Sw(decrypt), sw::kSecurityNotSatisfied);
    ASSERT_EQ(card.Sw("00A40000021007"), sw::kOk);
    EXPECT_EQ(card.Sw("00B0000080"), sw::kSecurityNotSatisfied);
}

TEST(Access, EachCardKeyGrantsItsOwnCommands) {
    CardUnderTest card(PreparedImage());
    // The authentication card key alone: no file creation, no key-pair generation.
    ASSERT_EQ(card.flows().ExternalAuthenticate(card.keys().authentication), sw::kOk);
    EXPECT_EQ(card.Sw("80E000020F300101080000000101212122220000"), sw::kSecurityNotSatisfied);
    EXPECT_EQ(card.Sw("80D06263"), sw::kSecurityNotSatisfied);
    // The plain key write is refused here for lack of rights, not for lack of secure messaging.
    EXPECT_EQ(card.Sw("80D401000801020304050607 08"), sw::kSecurityNotSatisfied);
    // The issuing card key alone: no key writing, even with a valid MAC.
    card.t().Reset();
    ASSERT_EQ(card.flows().ExternalAuthenticate(card.keys().issuing), sw::kOk);
    EXPECT_EQ(card.flows().SendSecure(H(cmd::kWriteUserPin), card.keys().issuing).sw,
              sw::kSecurityNotSatisfied);
    // The issuing card key can create files, and the refused key write left no PIN key behind.
    EXPECT_EQ(card.Sw("80E000020F300101080000000101212122220000"), sw::kOk);
    EXPECT_FALSE(card.os().image().keys.contains(0x02));
}

// --- external authentication -------------------------------------------------------------------

TEST(ExternalAuthentication, AcceptsOnlyTheCryptogramOfAFreshChallenge) {
    CardUnderTest card(PreparedImage());
    // Without a preceding challenge EXTERNAL AUTHENTICATE is refused outright.
    EXPECT_EQ(card.Sw("00820000080102030405060708"), sw::kConditionsNotSatisfied);

    const Answer challenge = card.t().Send("0084000008");
    // The expected cryptogram is the challenge DES-encrypted under the card key; flipping its last
    // byte makes it wrong.
    const Key8 right = Des(card.keys().issuing, challenge.data);
    Key8 wrong = right;
    wrong[7] ^= 0x01;
    EXPECT_EQ(card.Sw(Concat(H("0082000008"), Bytes(wrong.begin(), wrong.end()))),
              sw::kAuthenticationFailed);
    EXPECT_EQ(card.Sw(Concat(H("0082000008"), Bytes(right.begin(), right.end()))),
              sw::kConditionsNotSatisfied);  // the challenge went with the failed attempt
    const Answer again = card.t().Send("0084000008");
    const Key8 fresh = Des(card.keys().issuing, again.data);
    EXPECT_EQ(card.Sw(Concat(H("0082000008"), Bytes(fresh.begin(), fresh.end()))), sw::kOk);
    // A successful authentication spends the challenge as well, so a second try is refused.
    EXPECT_EQ(card.Sw(Concat(H("0082000008"), Bytes(fresh.begin(), fresh.end()))),
              sw::kConditionsNotSatisfied);
    // Only the issuing card key's flag is set by this exchange.
    EXPECT_TRUE(card.os().session().issuing_key_authenticated);
    EXPECT_FALSE(card.os().session().authentication_key_authenticated);
}

TEST(ExternalAuthentication, BlankCardHasNoKeyToAuthenticateWith) {
    CardUnderTest card(BlankImage());
    // A blank card has no issuing key installed, so authentication finds no data.
    EXPECT_EQ(card.flows().ExternalAuthenticate(card.keys().issuing), sw::kDataNotFound);
}

// --- secure messaging --------------------------------------------------------------------------

class SecureMessaging : public ::testing::Test {
  protected:
    // Every test starts authenticated with the issuing card key and with file 1004 selected.
    SecureMessaging() : card(PreparedImage()) {
        EXPECT_EQ(card.flows().ExternalAuthenticate(card.keys().issuing), sw::kOk);
        EXPECT_EQ(card.Sw("00A40000021004"), sw::kOk);
    }

    // A secure UPDATE BINARY at offset 0 of file 1004, wrapped under a fresh challenge.
    Bytes Wrapped(const Bytes& data, Key8* session_key = nullptr) {
        const Answer challenge = card.t().Send("0084000008");
        const Key8 key = Des(card.keys().issuing, challenge.data);
        if (session_key != nullptr)
            *session_key = key;
        Bytes plain = {0x04, 0xD6, 0x00, 0x00, static_cast<uint8_t>(data.size())};
        return Wrap(Concat(plain, data), key);
    }

    // Written is file 1004's data as the card image holds it.
    const Bytes& Written() { return card.os().image().files.at(0x1004).data; }

    CardUnderTest card;
};

TEST_F(SecureMessaging, AcceptsEveryDataLengthThePaddingRuleProduces) {
    // 7 bytes: length byte and data fill one block, nothing is padded (Lc 0x0C).
    for (size_t n : {1u, 6u, 7u, 8u, 15u, 16u, 100u, 128u}) {
        Bytes data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<uint8_t>(n + i);
        const Bytes command = Wrapped(data);
        // blocks counts the length byte and data rounded up to 8-byte blocks, and Lc adds the
        // 4-byte MAC: n = 8 gives (8 + 1 + 7) / 8 = 2 blocks, Lc 20; n = 128 gives 17 blocks, Lc
        // 140.
        const size_t blocks = (n + 1 + 7) / 8;
        ASSERT_EQ(command[4], blocks * 8 + 4) << n;
        EXPECT_EQ(card.Sw(command), sw::kOk) << n;
        // Every write goes to offset 0, so the file's leading bytes must equal this round's data.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), Written().begin())) << n;
    }
}

TEST_F(SecureMessaging, RefusesAWrongMacOrAlteredCryptogram) {
    Bytes command = Wrapped(Bytes(16, 0xAB));
    // A changed MAC byte, a changed cryptogram byte and a shortened Lc are all refused with the
    // same status, and no data reaches the file.
    command.back() ^= 0x01;
    EXPECT_EQ(card.Sw(command), sw::kSecureMessagingWrong);
    command = Wrapped(Bytes(16, 0xAB));
    command[6] ^= 0x80;
    EXPECT_EQ(card.Sw(command), sw::kSecureMessagingWrong);
    command = Wrapped(Bytes(16, 0xAB));
    command[4] = static_cast<uint8_t>(command[4] - 1);  // Lc not of the form 8k + 4
    command.pop_back();
    EXPECT_EQ(card.Sw(command), sw::kSecureMessagingWrong);
    EXPECT_TRUE(Written().empty());
}

TEST_F(SecureMessaging, RefusesAReusedOrStaleChallenge) {
    const Bytes command = Wrapped(Bytes(16, 0xCD));
    EXPECT_EQ(card.Sw(command), sw::kOk);
    // The first use spends the challenge; a new challenge gives a new session key, under which the
    // old MAC no longer checks.
    EXPECT_EQ(card.Sw(command), sw::kConditionsNotSatisfied);  // challenge used up
    ASSERT_EQ(card.Sw("0084000008"), sw::kOk);
    EXPECT_EQ(card.Sw(command), sw::kSecureMessagingWrong);  // MAC under the old session key

    const Bytes stale = Wrapped(Bytes(16, 0xEF));
    ASSERT_EQ(card.Sw("00A40000021004"), sw::kOk);  // any command in between spends it
    EXPECT_EQ(card.Sw(stale), sw::kConditionsNotSatisfied);
    // Only the first write ever reached the file.
    EXPECT_EQ(Written(), Bytes(16, 0xCD));
}

TEST_F(SecureMessaging, RefusesBadPaddingEvenUnderAValidMac) {
    // The plaintext is one length byte, the data, 0x80 and zero bytes to the block's end; each
    // case breaks that rule once yet carries a correct MAC.
    struct Case {
        const char* plain;  // the block before encryption
        const char* why;
    };
    const Case cases[] = {
        {"06AABBCCDDEEFF00", "no 0x80 after the data"},
        {"06AABBCCDDEEFF81", "wrong padding byte"},
        {"05AABBCCDDEE8001", "non-zero after 0x80"},
        {"09AABBCCDDEEFF80", "length byte beyond the data"},
        {"01AA800000000000 0000000000000000", "a whole block of padding too many"},
    };
    for (const Case& c : cases) {
        const Answer challenge = card.t().Send("0084000008");
        const Key8 key = Des(card.keys().issuing, challenge.data);
        const Bytes plain = H(c.plain);
        Bytes encrypted;
        // Each 8-byte block is DES-encrypted under the session key on its own.
        for (size_t i = 0; i < plain.size(); i += 8) {
            const Key8 block = Des(key, Bytes(plain.begin() + i, plain.begin() + i + 8));
            encrypted.insert(encrypted.end(), block.begin(), block.end());
        }
        // Lc counts the cryptogram plus the 4-byte MAC, and Mac4 is taken over header and
        // cryptogram.
        Bytes command =
            Concat({0x04, 0xD6, 0x00, 0x00, static_cast<uint8_t>(encrypted.size() + 4)}, encrypted);
        command = Concat(command, Mac4(key, command));
        EXPECT_EQ(card.Sw(command), sw::kSecureMessagingWrong) << c.why;
    }
    EXPECT_TRUE(Written().empty());
}

TEST_F(SecureMessaging, WriteKeyNeedsTheSecureForm) {
    // Key writing and reissue both need the secure form; sent plain they are refused.
    EXPECT_EQ(card.Sw("80D40001110302000011110303223634393732303533"),
              sw::kSecureMessagingRequired);
    EXPECT_EQ(card.Sw("0004008408" + Hex(Text("ISSUER42"))), sw::kSecureMessagingRequired);
}

// --- RSA ---------------------------------------------------------------------------------------

TEST(Rsa, SignatureVerifiesUnderThePublicKey) {
    // Signing needs the user PIN; the digest goes to the card reversed and the signature comes
    // back reversed.
    CardUnderTest card(IssuedImage());
    ASSERT_EQ(card.Sw(VerifyUserPin(kUserPin)), sw::kOk);
    const Bytes modulus = IssuedImage().key_pair->modulus;
    // The empty message is signed too, as the SHA-1 of zero bytes.
    for (const char* message : {"abc", "", "a longer message to sign on the card"}) {
        const Bytes digest = Sha1(Text(message));
        const Answer a = card.t().Send(Concat(H("80F2830014"), Reverse(digest)));
        ASSERT_EQ(a.sw, sw::kOk);
        ASSERT_EQ(a.data.size(), 128u);
        EXPECT_TRUE(VerifySha1Signature(modulus, digest, Reverse(a.data))) << message;
        EXPECT_FALSE(VerifySha1Signature(modulus, Sha1(Text("other")), Reverse(a.data)));
    }
    // The signing command takes exactly 20 bytes, so 19 and 32 are both refused.
    EXPECT_EQ(card.Sw(Concat(H("80F2830014"), Bytes(19, 0))), sw::kWrongLength);
    EXPECT_EQ(card.Sw(Concat(H("80F2830020"), Bytes(32, 0))), sw::kWrongLength);
}

TEST(Rsa, DecryptionAnswersTheRawBlock) {
    CardUnderTest card(IssuedImage());
    ASSERT_EQ(card.Sw(cmd::kVerifyAppPin), sw::kOk);
    const Bytes modulus = IssuedImage().key_pair->modulus;
    // 2 + 115 + 1 + 10 bytes make up the 128-byte block, which is encrypted with the raw public
    // operation.
    Bytes block = Concat(H("0002"), Bytes(115, 0x5A));
    block.push_back(0x00);
    block = Concat(block, Text("secret-msg"));
    ASSERT_EQ(block.size(), 128u);
    const Bytes ciphertext = RawPublicEncrypt(modulus, block);
    const Answer a = card.t().Send(Concat(H("80F8840080"), Reverse(ciphertext)));
    ASSERT_EQ(a.sw, sw::kOk);
    // The card answers the decrypted block as it is, padding included, in reversed byte order.
    EXPECT_EQ(Reverse(a.data), block);

    EXPECT_EQ(card.Sw(Concat(H("80F8840080"), Reverse(modulus))), sw::kWrongData);  // c = n
    // An input of 127 bytes is a wrong length.
    EXPECT_EQ(card.Sw(Concat(H("80F884007F"), Bytes(127, 1))), sw::kWrongLength);
}

TEST(Rsa, NoKeyPairAnswersDataNotFound) {
    // With the key pair removed, signing and reading the public key both answer data not found.
    CardImage image = IssuedImage();
    image.key_pair.reset();
    CardUnderTest card(image);
    ASSERT_EQ(card.Sw(VerifyUserPin(kUserPin)), sw::kOk);
    EXPECT_EQ(card.Sw(Concat(H("80F2830014"), Bytes(20, 1))), sw::kDataNotFound);
    EXPECT_EQ(card.Sw("80D8620084"), sw::kDataNotFound);
}

// --- keeping state -----------------------------------------------------------------------------

TEST(Saving, OnlyChangesAreSavedAndAFailedSaveUndoesTheCommand) {
    CardUnderTest card(IssuedImage());
    // A challenge and a VERIFY on already-full tries change nothing that is kept, so no save
    // happens.
    ASSERT_EQ(card.Sw("0084000008"), sw::kOk);
    ASSERT_EQ(card.Sw(cmd::kVerifyAppPin), sw::kOk);  // tries already full: nothing to keep
    EXPECT_EQ(card.saves, 0);

    // When saving fails the command answers memory failure and its changes are undone, so the
    // wrong try is not counted.
    card.fail_saves = true;
    EXPECT_EQ(card.Sw(VerifyUserPin(kWrongPin)), sw::kMemoryFailure);
    EXPECT_EQ(card.os().image(), IssuedImage());
    card.fail_saves = false;
    // The same wrong PIN now counts down and is saved once, and the saved image matches the
    // card's.
    EXPECT_EQ(card.Sw(VerifyUserPin(kWrongPin)), 0x63C2);
    EXPECT_EQ(card.saves, 1);
    EXPECT_EQ(card.last_saved.keys.at(0x02).tries_left, 2);
    EXPECT_EQ(card.last_saved, card.os().image());
}

}  // namespace
}  // namespace tessera::card::test
