// Card commands: the compile-time constants byte for byte against the hex texts of the commands
// cards receive, the command buffer, and the hex conversion the table relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex.h"
#include "session/apdu.h"
#include "session/commands.h"

namespace tessera {
namespace {

using testing::HexToBytes;

// Gives the bytes a hex text stands for. HexToBytes overwrites its argument, so it works on a
// writable copy, and only the first count bytes of that copy are kept; count starts at 0, so a
// text that converts to nothing yields an empty vector.
std::vector<uint8_t> FromHex(const char* text) {
    std::string copy(text);
    uint32_t count = 0;
    HexToBytes(copy.data(), &count);
    return std::vector<uint8_t>(copy.begin(), copy.begin() + count);
}

TEST(CardCommands, EveryConstantIsTheCommandCardsReceive) {
    namespace c = commands;
    // One row per constant: its expected bytes and its slot, the number of bytes a caller appends
    // after the constant part.
    const struct {
        const CardCommand& command;
        const char* wire;  // the constant part, as sent
        uint8_t slot;
    } cases[] = {
        {c::kSelectMasterFile, "00A4000000", 0},
        {c::kSelect1002, "00A40000021002", 0},
        {c::kSelect1004, "00A40000021004", 0},
        {c::kSelect1005, "00A40000021005", 0},
        {c::kSelect1006, "00A40000021006", 0},
        {c::kSelectCertificate, "00A40000021007", 0},
        {c::kSelectCardInfo, "00A40000021008", 0},
        {c::kReadBinary128, "00B0000080", 0},
        {c::kReadLengthByte, "00B0000001", 0},
        {c::kReadCardInfo, "00B0000100", 0},
        {c::kUpdatePlain, "00D6000080", 128},
        {c::kUpdateSecure, "04D6000080", 128},
        {c::kGetChallenge10, "008400000A", 0},
        {c::kGetChallenge8, "0084000008", 0},
        {c::kExternalAuthenticate, "0082000008", 8},
        {c::kVerifyAppPin, "0020008A083539313733303436", 0},
        {c::kVerifyUserPin, "0020008208", 8},
        {c::kUnlockPin, "802C828310", 16},
        {c::kChangePin, "845E018210", 16},
        {c::kSignDigest, "80F2830014", 20},
        {c::kDecrypt, "80F8840080", 128},
        {c::kIssuingState, "BFC8000009", 0},
        {c::kFormat, "000580500300B000", 0},
        {c::kReissue, "0404008408", 8},
        {c::kCardConfiguration, "00CA80F002A000", 0},
        {c::kInstallIssuingKey, "00CA804009", 9},
        {c::kInstallAuthKey, "80D4010008", 8},
        {c::kGenerateKeyPair, "80D06263", 0},
        {c::kReadPublicKey, "80D8620084", 0},
        {c::kCloseIssuing, "00030000", 0},
        {c::kCreateMasterFile, "80e00000163F003840000000A04002A020040F010005AABBCCDDFF", 0},
        {c::kCreate1001, "80E00006111001150100000030301111212100200800", 0},
        {c::kCreate1002, "80E000091110020A0120000001012121222200002222", 0},
        {c::kCreate1003, "80E0000A1110030B0160000001012121212100002222", 0},
        {c::kCreate1004, "80E00008111004090160000001012121212100002222", 0},
        {c::kCreate1005, "80E00007111005080120000001012121222200002222", 0},
        {c::kCreate1006, "80E000020F100601080000000101212122220000", 0},
        {c::kCreate1007, "80E000020F100701080000000101212111110000", 0},
        {c::kCreate1008, "80E000020F100801040000000101212100000000", 0},
        {c::kWriteKey05, "84D40001110205010100000000004C2A9E0B7D13F568", 0},
        {c::kWriteKey08, "84D40001110A08010100000000004C2A9E0B7D13F568", 0},
        {c::kWriteKey09, "84D40001110B09010100000000004C2A9E0B7D13F568", 0},
        {c::kWritePinChangeKey, "84D4000111010601010000000000", 8},
        {c::kWriteAppPin, "84D4000111030A000000000303113539313733303436", 0},
        {c::kWriteUserPin, "84D40001110302000011110303223634393732303533", 0},
        {c::kWriteUnlock03, "84D4000111040300001111030322", 8},
        {c::kWriteUnlock04, "84D4000111080400001111030322", 8},
    };
    for (const auto& t : cases) {
        const std::vector<uint8_t> wire = FromHex(t.wire);
        // Only the constant's used bytes, the first length of its buffer; the rest of the buffer
        // is checked further down.
        const std::vector<uint8_t> built(t.command.bytes, t.command.bytes + t.command.length);
        EXPECT_EQ(built, wire) << t.wire;
        EXPECT_EQ(t.command.slot, t.slot) << t.wire;
        // A command that carries data counts its fixed part and its slot in Lc.
        if (t.slot != 0 || wire.size() > kHeaderSize + 1) {
            // Lc must equal the data bytes after it plus the slot. kSelect1002 has 10 02 after an
            // Lc of 02, and kVerifyUserPin has nothing after its Lc of 08 but a slot of 8.
            // Header-only constants without a slot, and four-byte ones such as kGenerateKeyPair or
            // kCloseIssuing, skip this check.
            EXPECT_EQ(wire[kP3], wire.size() - kHeaderSize - 1 + t.slot) << t.wire;
        }
        // Nothing behind the constant part.
        for (size_t i = t.command.length; i < sizeof t.command.bytes; ++i) {
            // ASSERT ends the whole test at the first stray byte rather than reporting every one.
            ASSERT_EQ(t.command.bytes[i], 0) << t.wire << " at " << i;
        }
    }
}

TEST(Command, StartsAsItsConstantOnZerosAndSetsHeaderFieldsByName) {
    // The constructor copies the five bytes of kReadBinary128 and zeroes the rest of the buffer,
    // which the loop below checks.
    Command command(commands::kReadBinary128);
    ASSERT_EQ(command.length, 5u);
    for (size_t i = command.length; i < sizeof command.bytes; ++i) {
        ASSERT_EQ(command.bytes[i], 0) << i;
    }
    // SetP1P2 writes the high byte to P1 and the low byte to P2, so 0x0380 and then P3 0x2A turn
    // 00B0000080 into 00B003802A.
    command.SetP1P2(0x0380);
    command.SetP3(0x2A);
    EXPECT_EQ(std::vector<uint8_t>(command.bytes, command.bytes + command.length),
              FromHex("00B003802A"));
    // 0x12345 keeps 0x2345, so P1 gets 0x23 and P2 gets 0x45; the 1 above bit 15 is dropped.
    command.SetP1P2(0x12345);  // an offset is two bytes: the low 16 bits
    EXPECT_EQ(command.bytes[kP1], 0x23);
    EXPECT_EQ(command.bytes[kP2], 0x45);
}

TEST(Command, AppendsWhatFitsAndNothingElse) {
    Command command(commands::kVerifyUserPin);
    const uint8_t pin[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Five constant bytes plus eight PIN bytes give a length of 13; the last of them, at index 12,
    // is the PIN's final 8.
    ASSERT_TRUE(command.Append(pin, 8));
    EXPECT_EQ(command.length, 13u);
    EXPECT_EQ(command.bytes[12], 8);
    std::vector<uint8_t> data(kCommandRoom, 0xAA);
    // kCommandRoom - 12 more bytes would end one past kCommandRoom, so Append refuses and must
    // leave both the length and the byte at index 13 untouched.
    EXPECT_FALSE(command.Append(data.data(), kCommandRoom - 12));
    EXPECT_EQ(command.length, 13u) << "nothing appended";
    EXPECT_EQ(command.bytes[13], 0);
    // kCommandRoom - 13 fills the buffer exactly; after that even one byte fails, while an empty
    // append of nullptr still succeeds.
    EXPECT_TRUE(command.Append(data.data(), kCommandRoom - 13));
    EXPECT_EQ(command.length, kCommandRoom);
    EXPECT_FALSE(command.Append(data.data(), 1));
    EXPECT_TRUE(command.Append(nullptr, 0));
}

TEST(HexToBytes, ConvertsInPlaceAndCountsBytes) {
    char text[] = "00A40000021008";
    uint32_t count = 99;
    // Fourteen digits become seven bytes written over the start of the text, and count is
    // overwritten from 99; the eighth compared byte shows a NUL follows them.
    HexToBytes(text, &count);
    EXPECT_EQ(count, 7u);
    const uint8_t expected[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x08, 0x00};
    EXPECT_EQ(std::memcmp(text, expected, sizeof expected), 0) << "followed by a NUL";
}

TEST(HexToBytes, BothCasesGiveTheSameBytes) {
    // Letters of either case convert alike, so e0 and E0 both give 0xE0 at index 1.
    char lower[] = "80e0abcdef";
    char upper[] = "80E0ABCDEF";
    uint32_t n1 = 0, n2 = 0;
    HexToBytes(lower, &n1);
    HexToBytes(upper, &n2);
    ASSERT_EQ(n1, 5u);
    ASSERT_EQ(n2, 5u);
    EXPECT_EQ(std::memcmp(lower, upper, 5), 0);
    EXPECT_EQ(static_cast<uint8_t>(lower[1]), 0xE0);
}

TEST(HexToBytes, EmptyTextLeavesCountAndTextAlone) {
    char text[] = "";
    uint32_t count = 42;
    HexToBytes(text, &count);
    EXPECT_EQ(count, 42u);
    EXPECT_EQ(text[0], '\0');
}

}  // namespace
}  // namespace tessera
