// DigestInfo, the PKCS #1 v1.5 block of type 1 and the card byte order.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "sign/pkcs1.h"

namespace tessera {
namespace {

// The 15-byte prefix EncodeDigestInfo must place before the 20-byte digest, for 35 bytes in all.
constexpr std::uint8_t kPrefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                      0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// `length` bytes counting up from `first`, wrapping past 0xFF; for example, Sequence(3, 0xFE) is
// FE FF 00.
std::vector<std::uint8_t> Sequence(std::size_t length, std::uint8_t first) {
    std::vector<std::uint8_t> out(length);
    std::iota(out.begin(), out.end(), first);
    return out;
}

TEST(EncodeDigestInfo, PrefixThenDigest) {
    const auto digest = Sequence(20, 0xA0);
    // The 0xEE fill shows where writing stopped; `length` goes in as the capacity and comes out as
    // the number of bytes written.
    std::uint8_t out[40];
    std::memset(out, 0xEE, sizeof out);
    std::uint32_t length = sizeof out;
    ASSERT_EQ(EncodeDigestInfo(0, digest.data(), out, &length), 0);
    EXPECT_EQ(length, 35u);
    EXPECT_EQ(std::memcmp(out, kPrefix, 15), 0);
    EXPECT_EQ(std::memcmp(out + 15, digest.data(), 20), 0);
    EXPECT_EQ(out[35], 0xEE) << "nothing past 35 bytes";

    length = 35;
    EXPECT_EQ(EncodeDigestInfo(0, digest.data(), out, &length), 0) << "exactly 35 suffices";
    EXPECT_EQ(length, 35u);
}

TEST(EncodeDigestInfo, ResultCodes) {
    const auto digest = Sequence(20, 1);
    std::uint8_t out[35];
    std::uint32_t length = 35;
    // A null digest gives 1, and it is checked before the capacity, so even a capacity of 0 still
    // gives 1.
    EXPECT_EQ(EncodeDigestInfo(0, nullptr, out, &length), 1);
    length = 0;
    EXPECT_EQ(EncodeDigestInfo(0, nullptr, out, &length), 1) << "digest null is tested first";

    std::memset(out, 0x5A, sizeof out);
    // A capacity of 34, one short, gives 2, with the buffer and the length left unchanged.
    length = 34;
    EXPECT_EQ(EncodeDigestInfo(0, digest.data(), out, &length), 2);
    EXPECT_EQ(length, 34u) << "length unchanged on failure";
    for (std::uint8_t b : out) {
        ASSERT_EQ(b, 0x5A) << "nothing written";
    }
    length = 35;
    // A null output or a null length pointer also gives 2.
    EXPECT_EQ(EncodeDigestInfo(0, digest.data(), nullptr, &length), 2);
    EXPECT_EQ(EncodeDigestInfo(0, digest.data(), out, nullptr), 2);
    // Only selector 0 is defined; another has no encoding to fit.
    EXPECT_EQ(EncodeDigestInfo(1, digest.data(), out, &length), 2);
    EXPECT_EQ(length, 35u);
}

TEST(BuildSignatureBlock, LayoutForTheDigestInfo) {
    // For 35 bytes of content the 128-byte block is 00 01, ninety FF bytes (indices 2 to 91), a 00
    // at index 92, then the content at 93 to 127: 2 + 90 + 1 + 35 = 128.
    const auto content = Sequence(35, 0x10);
    std::uint8_t block[130];
    std::memset(block, 0xEE, sizeof block);
    std::uint32_t length = sizeof block;
    ASSERT_EQ(BuildSignatureBlock(content.data(), 35, block, &length), 0);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    for (int i = 2; i < 92; ++i) {
        ASSERT_EQ(block[i], 0xFF) << "byte " << i << ": ninety FF bytes";
    }
    EXPECT_EQ(block[92], 0x00);
    EXPECT_EQ(std::memcmp(block + 93, content.data(), 35), 0);
    EXPECT_EQ(block[128], 0xEE) << "nothing past 128 bytes";
}

TEST(BuildSignatureBlock, OtherContentLengths) {
    std::uint8_t block[128];
    std::uint32_t length = 128;
    // The longest content with eight FF bytes of padding.
    const auto longest = Sequence(117, 0);
    ASSERT_EQ(BuildSignatureBlock(longest.data(), 117, block, &length), 0);
    EXPECT_EQ(block[1], 0x01);
    for (int i = 2; i < 10; ++i) {
        ASSERT_EQ(block[i], 0xFF) << i;
    }
    EXPECT_EQ(block[10], 0x00);
    EXPECT_EQ(std::memcmp(block + 11, longest.data(), 117), 0);

    // Empty content: FF up to byte 126, 00 last.
    const std::uint8_t none = 0;
    length = 128;
    ASSERT_EQ(BuildSignatureBlock(&none, 0, block, &length), 0);
    for (int i = 2; i < 127; ++i) {
        ASSERT_EQ(block[i], 0xFF) << i;
    }
    EXPECT_EQ(block[127], 0x00);
}

TEST(BuildSignatureBlock, ResultCodes) {
    // 118 bytes would leave only 7 FF bytes.
    const auto content = Sequence(118, 0);
    std::uint8_t block[128];
    std::uint32_t length = 128;
    // A null content pointer gives 1 whatever the capacity.
    EXPECT_EQ(BuildSignatureBlock(nullptr, 35, block, &length), 1);
    length = 0;
    EXPECT_EQ(BuildSignatureBlock(nullptr, 35, block, &length), 1)
        << "content null is tested first";

    std::memset(block, 0x5A, sizeof block);
    // A capacity of 127, one under a block, gives 2 and writes nothing.
    length = 127;
    EXPECT_EQ(BuildSignatureBlock(content.data(), 35, block, &length), 2);
    EXPECT_EQ(length, 127u);
    for (std::uint8_t b : block) {
        ASSERT_EQ(b, 0x5A) << "nothing written";
    }
    EXPECT_EQ(BuildSignatureBlock(content.data(), 35, nullptr, &length), 2);
    EXPECT_EQ(BuildSignatureBlock(content.data(), 35, block, nullptr), 2);
    length = 127;
    // With too little room and too much content together, the capacity check wins and gives 2.
    EXPECT_EQ(BuildSignatureBlock(content.data(), 118, block, &length), 2)
        << "the capacity is tested before the content length";

    // Content that leaves fewer than eight FF bytes is refused with 1, as the header says.
    length = 128;
    // With room for a full block, 118 bytes are refused with 1 and nothing is written.
    EXPECT_EQ(BuildSignatureBlock(content.data(), 118, block, &length), 1);
    EXPECT_EQ(length, 128u);
    for (std::uint8_t b : block) {
        ASSERT_EQ(b, 0x5A) << "nothing written";
    }
}

TEST(ReverseBytes, ReversesIntoTheDestination) {
    const auto source = Sequence(128, 0);
    std::uint8_t destination[130];
    std::memset(destination, 0xEE, sizeof destination);
    std::uint32_t length = sizeof destination;
    // The destination gets the source backwards, destination[i] = source[127 - i], and the byte
    // past the end keeps 0xEE.
    ASSERT_EQ(ReverseBytes(source.data(), 128, destination, &length), 0);
    EXPECT_EQ(length, 128u);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(destination[i], source[127 - i]) << i;
    }
    EXPECT_EQ(destination[128], 0xEE);
}

TEST(ReverseBytes, EdgeCases) {
    // One byte is copied.
    const std::uint8_t one = 0x42;
    std::uint8_t out[4] = {0, 0, 0, 0};
    std::uint32_t length = 4;
    // The length comes back as 1 from a capacity of 4, and only out[0] is written.
    ASSERT_EQ(ReverseBytes(&one, 1, out, &length), 0);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(out[0], 0x42);
    EXPECT_EQ(out[1], 0x00);

    // Two bytes swap; a capacity equal to the length suffices.
    const std::uint8_t two[2] = {1, 2};
    length = 2;
    ASSERT_EQ(ReverseBytes(two, 2, out, &length), 0);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 1);

    // Odd and even lengths in place (not a use the library makes).
    for (std::uint32_t n : {5u, 6u}) {
        // Sequence(n, 1) holds 1 to n, so after reversing in place buffer[i] must be n - i for
        // both odd and even n.
        auto buffer = Sequence(n, 1);
        length = n;
        ASSERT_EQ(ReverseBytes(buffer.data(), n, buffer.data(), &length), 0);
        for (std::uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(buffer[i], n - i) << "length " << n << " byte " << i;
        }
    }
}

TEST(ReverseBytes, ResultCodes) {
    const auto source = Sequence(20, 1);
    std::uint8_t out[20];
    std::uint32_t length = 20;
    // A null source gives 1 and is checked before every other argument.
    EXPECT_EQ(ReverseBytes(nullptr, 20, out, &length), 1);
    EXPECT_EQ(ReverseBytes(nullptr, 0, nullptr, nullptr), 1) << "source null is tested first";
    // A null destination or a zero length gives 2; zero length is checked before the capacity.
    EXPECT_EQ(ReverseBytes(source.data(), 20, nullptr, &length), 2);
    EXPECT_EQ(ReverseBytes(source.data(), 0, out, &length), 2);
    length = 0;
    EXPECT_EQ(ReverseBytes(source.data(), 0, out, &length), 2) << "length 0 before capacity";

    std::memset(out, 0x5A, sizeof out);
    length = 19;
    // A capacity of 19 for 20 bytes gives 4 and leaves the destination and the length as they
    // were; a null length pointer also gives 4.
    EXPECT_EQ(ReverseBytes(source.data(), 20, out, &length), 4);
    EXPECT_EQ(length, 19u) << "length unchanged on failure";
    for (std::uint8_t b : out) {
        ASSERT_EQ(b, 0x5A) << "capacity one short writes nothing";
    }
    EXPECT_EQ(ReverseBytes(source.data(), 20, out, nullptr), 4);
}

}  // namespace
}  // namespace tessera
