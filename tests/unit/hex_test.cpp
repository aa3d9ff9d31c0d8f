// Command templates: the in-place hex conversion and the template loader.
#include <gtest/gtest.h>

#include <cstring>

#include "session/apdu.h"

namespace tessera {
namespace {

// The 14 hex digits give 7 bytes, so the count, seeded with 99 to show it is overwritten, must
// become 7; the eighth expected byte checks that a NUL is written right after the converted bytes,
// over what was a hex digit.
TEST(HexToBytes, ConvertsInPlaceAndCountsBytes) {
    char text[] = "00A40000021008";
    uint32_t count = 99;
    HexToBytes(text, &count);
    EXPECT_EQ(count, 7u);
    const uint8_t expected[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x10, 0x08, 0x00};
    EXPECT_EQ(std::memcmp(text, expected, sizeof expected), 0) << "followed by a NUL";
}

// Each pair of text holds the same digits in a different case, so after conversion both must hold
// the same five bytes; lower[1] reads 0xE0, the value of the pair "e0".
TEST(HexToBytes, BothCasesGiveTheSameBytes) {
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

// An empty string converts nothing, and the count keeps its prior value (42) rather than being set
// to zero, so a caller must seed it.
TEST(HexToBytes, EmptyTextLeavesCountAndTextAlone) {
    char text[] = "";
    uint32_t count = 42;
    HexToBytes(text, &count);
    EXPECT_EQ(count, 42u);
    EXPECT_EQ(text[0], '\0');
}

// "0020008208" is 5 bytes; every byte past them must be zero. Appending the 8 PIN bytes gives
// length 5 + 8 = 13, and the last one, pin[7] = 8, lands at index 12.
TEST(LoadTemplate, ZeroFillsAndAppends) {
    Command command;
    ASSERT_TRUE(LoadTemplate("0020008208", &command));
    EXPECT_EQ(command.length, 5u);
    for (size_t i = 5; i < sizeof command.bytes; ++i) {
        ASSERT_EQ(command.bytes[i], 0) << i;
    }
    const uint8_t pin[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(AppendData(&command, pin, 8));
    EXPECT_EQ(command.length, 13u);
    EXPECT_EQ(command.bytes[12], 8);
}

// 510 'A' characters make a 255-byte template, which is refused. After the 1-byte template "00",
// kCommandRoom more bytes would give 1 + kCommandRoom and are refused without changing the length;
// kCommandRoom - 1 bytes fill the command to exactly kCommandRoom.
TEST(LoadTemplate, RefusesWhatDoesNotFit) {
    Command command;
    std::string long_template(2 * 255, 'A');
    EXPECT_FALSE(LoadTemplate(long_template.c_str(), &command));
    ASSERT_TRUE(LoadTemplate("00", &command));
    std::vector<uint8_t> data(kCommandRoom, 0xAA);
    EXPECT_FALSE(AppendData(&command, data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_EQ(command.length, 1u) << "nothing appended";
    EXPECT_TRUE(AppendData(&command, data.data(), kCommandRoom - 1));
    EXPECT_EQ(command.length, kCommandRoom);
}

}  // namespace
}  // namespace tessera
