// Random bytes and the card-information record, against the scripted reader.
#include <gtest/gtest.h>

#include "product.h"

namespace tessera::test {
namespace {

class CardInfo : public ::testing::Test {
  protected:
    void SetUp() override { handle_ = OpenSession(); }
    // Ten bytes counting up from `first`: Challenge(0x10) is 10 11 … 19.
    static Bytes Challenge(uint8_t first) {
        Bytes b(10);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(first + i);
        return b;
    }
    const Api& api_ = Product();
    const Scripted& reader_ = Reader();
    int32_t handle_ = 0;
};

TEST_F(CardInfo, RandomBytesTakeWhatTheLengthAsks) {
    const struct {
        uint32_t wanted;
        size_t commands;
    } cases[] = {{0, 0}, {1, 1}, {8, 1}, {10, 1}, {11, 2}, {25, 3}, {100, 10}};
    for (const auto& c : cases) {
        reader_.Clear();
        for (size_t i = 0; i < c.commands; ++i) {
            // Answer i starts at 0x10*(i+1). Output byte 23 is therefore 0x30 + 3 = 0x33, as the
            // check below expects.
            reader_.Answer(0x9000, Challenge(static_cast<uint8_t>(0x10 * (i + 1))));
        }
        // Four 0xEE bytes beyond the wanted length catch any write past it.
        Bytes out(c.wanted + 4, 0xEE);
        const uint32_t length = c.wanted;
        EXPECT_EQ(api_.GetRanum1(handle_, out.data(), &length), 0) << c.wanted;
        const auto commands = reader_.Commands();
        ASSERT_EQ(commands.size(), c.commands) << c.wanted;
        for (const auto& command : commands)
            EXPECT_EQ(ToHex(command), "008400000A");
        for (uint32_t i = 0; i < c.wanted; ++i) {
            EXPECT_EQ(out[i], 0x10 * (i / 10 + 1) + i % 10) << "byte " << i;
        }
        EXPECT_EQ(out[c.wanted], 0xEE) << "nothing past the requested length";
        EXPECT_EQ(length, c.wanted) << "the length is never written";
    }
}

TEST_F(CardInfo, RandomFailures) {
    uint32_t length = 10;
    Bytes out(10);
    // Handle 0 gives 9 without reaching the reader, even for a zero length.
    EXPECT_EQ(api_.GetRanum1(0, out.data(), &length), 9);
    uint32_t none = 0;
    EXPECT_EQ(api_.GetRanum1(0, out.data(), &none), 9);
    EXPECT_TRUE(reader_.Calls().empty());

    // 6200 gives 1 and 6A86 gives 50, also on the second command. Fifteen bytes need 10 + 5, so a
    // 4-byte second answer fails and a 5-byte one suffices.
    const struct {
        std::vector<std::pair<uint32_t, Bytes>> answers;
        uint32_t wanted;
        int32_t expected;
    } cases[] = {
        {{{0x6200, {}}}, 10, 1},
        {{{0x6A86, {}}}, 10, 50},
        {{{0x9000, Challenge(1)}, {0x6A86, {}}}, 15, 50},
        // An answer shorter than the call still needs would leave bytes unwritten.
        {{{0x9000, Bytes(9, 1)}}, 10, 50},
        {{{0x9000, Challenge(1)}, {0x9000, Bytes(4, 1)}}, 15, 50},
        {{{0x9000, Challenge(1)}, {0x9000, Bytes(5, 1)}}, 15, 0},
    };
    for (const auto& c : cases) {
        reader_.Clear();
        for (const auto& [sw, data] : c.answers)
            reader_.Answer(sw, data);
        Bytes buffer(c.wanted);
        EXPECT_EQ(api_.GetRanum1(handle_, buffer.data(), &c.wanted), c.expected);
    }
}

// SELECT 1008, then a one-byte read at offset 0 for the record length, then a read of that many
// bytes from offset 1: 00B0000105 reads 5.
TEST_F(CardInfo, CardInformationRecord) {
    reader_.Answer(0x6115);  // SELECT answered 61xx still counts
    reader_.Answer(0x9000, Hex("05"));
    reader_.Answer(0x9000, Hex("A1A2A3A4A5"));
    Bytes out(200, 0);
    uint32_t length = 0;
    ASSERT_EQ(api_.GetCardInfo1(handle_, out.data(), &length), 0);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(ToHex(out.data(), 5), "A1A2A3A4A5");
    const auto commands = reader_.Commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(ToHex(commands[0]), "00A40000021008");
    EXPECT_EQ(ToHex(commands[1]), "00B0000001");
    EXPECT_EQ(ToHex(commands[2]), "00B0000105");
}

// A refused SELECT gives 450 and every read failure gives 350. Neither the length nor the first
// output byte may change.
TEST_F(CardInfo, CardInformationFailuresLeaveTheOutputsAlone) {
    const struct {
        std::vector<std::pair<uint32_t, Bytes>> answers;
        int32_t expected;
    } cases[] = {
        {{{0x6A82, {}}}, 450},
        {{{0x9000, {}}, {0x6B00, {}}}, 350},
        {{{0x9000, {}}, {0x9000, {}}}, 350},  // no length byte arrived
        {{{0x9000, {}}, {0x9000, Hex("03")}, {0x6282, {}}}, 350},
        // The record is shorter than its length byte says: part of it never arrived.
        {{{0x9000, {}}, {0x9000, Hex("03")}, {0x9000, {}}}, 350},
        {{{0x9000, {}}, {0x9000, Hex("03")}, {0x9000, Hex("A1A2")}}, 350},
    };
    for (const auto& c : cases) {
        reader_.Clear();
        for (const auto& [sw, data] : c.answers)
            reader_.Answer(sw, data);
        Bytes out(200, 0x77);
        uint32_t length = 1234;
        EXPECT_EQ(api_.GetCardInfo1(handle_, out.data(), &length), c.expected);
        EXPECT_EQ(length, 1234u);
        EXPECT_EQ(out[0], 0x77);
    }
}

// The length byte says 5 but the third answer claims 250 bytes, which must end in 350 rather than
// a copy.
TEST_F(CardInfo, ReaderClaimingMoreThanItsRoomIsAFailureNotAnOverrun) {
    reader_.Answer(0x9000);
    reader_.Answer(0x9000, Hex("05"));
    reader_.RawAnswer(0x9000, 250);
    Bytes out(200, 0);
    uint32_t length = 0;
    EXPECT_EQ(api_.GetCardInfo1(handle_, out.data(), &length), 350);
}

}  // namespace
}  // namespace tessera::test
