// SHA-1 on both compression paths, against the FIPS 180-1 vectors and
// libgcrypt as an independent reference.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sha1_paths.h"
#include "sign/sha1.h"

namespace tessera {
namespace {

using testing::Sha1ChosenPath;
using testing::Sha1InitOnPath;
using testing::Sha1Path;
using testing::Sha1ShaNiAvailable;

// The path the running parameterised test hashes on.
Sha1Path g_path = Sha1Path::kPortable;

std::string Hex(const std::uint8_t* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string Reference(const std::vector<std::uint8_t>& message) {
    static const bool ready = gcry_check_version(nullptr) != nullptr;
    EXPECT_TRUE(ready);
    std::uint8_t digest[20];
    gcry_md_hash_buffer(GCRY_MD_SHA1, digest, message.data(), message.size());
    return Hex(digest, 20);
}

// The digest of `message` fed through Sha1Update in pieces of the given sizes (the last piece
// takes whatever is left).
std::string Pieces(const std::vector<std::uint8_t>& message,
                   const std::vector<std::size_t>& sizes) {
    Sha1Context context;
    Sha1InitOnPath(&context, g_path);
    std::size_t at = 0;
    for (std::size_t size : sizes) {
        size = std::min(size, message.size() - at);
        Sha1Update(&context, message.data() + at, static_cast<std::uint32_t>(size));
        at += size;
    }
    Sha1Update(&context, message.data() + at, static_cast<std::uint32_t>(message.size() - at));
    std::uint8_t digest[20];
    Sha1Final(&context, digest);
    return Hex(digest, 20);
}

std::string Ours(const std::vector<std::uint8_t>& message) {
    return Pieces(message, {});
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> Random(std::mt19937& rng, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// Every test of this suite runs once per compression path.
class Sha1OnPath : public ::testing::TestWithParam<Sha1Path> {
  protected:
    void SetUp() override {
        if (GetParam() == Sha1Path::kShaNi && !Sha1ShaNiAvailable()) {
            GTEST_SKIP() << "this CPU has no SHA extensions: the SHA-NI half is skipped";
        }
        g_path = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, Sha1OnPath,
                         ::testing::Values(Sha1Path::kPortable, Sha1Path::kShaNi),
                         [](const ::testing::TestParamInfo<Sha1Path>& param) {
                             return param.param == Sha1Path::kPortable ? std::string("Portable")
                                                                       : std::string("ShaNi");
                         });

// FIPS PUB 180-1 (1995), Appendix A ("abc"), Appendix B (the 448-bit message) and Appendix C
// (one million repetitions of "a").
TEST_P(Sha1OnPath, Fips180_1Vectors) {
    EXPECT_EQ(Ours(Bytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Ours(Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    const std::vector<std::uint8_t> million(1000000, 'a');
    EXPECT_EQ(Ours(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // The same million fed in irregular pieces.
    EXPECT_EQ(Pieces(million, {1, 63, 64, 65, 1000, 4095, 7, 128 * 1024}),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// The lengths at which the padding spills into a second block, and their neighbours.
TEST_P(Sha1OnPath, PaddingBoundaries) {
    std::mt19937 rng(55);
    for (std::size_t length :
         {1u, 54u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u}) {
        const auto message = Random(rng, length);
        EXPECT_EQ(Ours(message), Reference(message)) << "length " << length;
    }
    // The same lengths of a constant byte, where the padding spills into a second block.
    for (std::size_t length : {55u, 56u, 63u, 64u, 65u}) {
        const std::vector<std::uint8_t> message(length, 'a');
        EXPECT_EQ(Ours(message), Reference(message)) << "length " << length;
    }
}

TEST_P(Sha1OnPath, ShortMessageSplitAtEveryOffset) {
    std::mt19937 rng(7);
    const auto message = Random(rng, 200);
    const std::string expected = Reference(message);
    for (std::size_t first = 0; first <= message.size(); ++first) {
        ASSERT_EQ(Pieces(message, {first}), expected) << "split at " << first;
        // And a three-way split with a short middle piece.
        ASSERT_EQ(Pieces(message, {first, 3}), expected) << "split at " << first << " and +3";
    }
}

TEST_P(Sha1OnPath, RandomMessagesInRandomPieces) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; ++round) {
        const std::size_t length = rng() % (round < 200 ? 600 : 70000);
        const auto message = Random(rng, length);
        std::vector<std::size_t> sizes;
        for (std::size_t total = 0; total < length;) {
            const std::size_t piece = rng() % (rng() % 4 == 0 ? 300 : 70);
            sizes.push_back(piece);
            total += piece;
        }
        ASSERT_EQ(Pieces(message, sizes), Reference(message)) << "length " << length;
    }
}

TEST_P(Sha1OnPath, EmptyUpdatesChangeNothing) {
    Sha1Context context;
    Sha1InitOnPath(&context, GetParam());
    Sha1Update(&context, nullptr, 0);
    Sha1Update(&context, reinterpret_cast<const std::uint8_t*>("abc"), 3);
    Sha1Update(&context, nullptr, 0);
    std::uint8_t digest[20];
    Sha1Final(&context, digest);
    EXPECT_EQ(Hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_P(Sha1OnPath, DigestDataMatchesTheIncrementalDigest) {
    std::mt19937 rng(99);
    for (std::size_t length : {1u, 20u, 64u, 1000u, 65536u}) {
        const auto message = Random(rng, length);
        std::uint8_t digest[32];
        std::memset(digest, 0xEE, sizeof digest);
        std::uint32_t digest_length = sizeof digest;
        ASSERT_EQ(
            DigestData(message.data(), static_cast<std::uint32_t>(length), digest, &digest_length),
            0);
        EXPECT_EQ(digest_length, 20u);
        EXPECT_EQ(Hex(digest, 20), Reference(message)) << "length " << length;
        EXPECT_EQ(digest[20], 0xEE) << "nothing written past 20 bytes";
    }
}

// The bit count's high word: a real carry takes 512 MiB of input, so the count of a context
// is set just below the wrap (a whole number of blocks, nothing buffered) instead.
TEST(Sha1, BitCountCarriesIntoTheHighWord) {
    Sha1Context context;
    Sha1Init(&context);
    context.bit_count_low = 0xFFFFFE00u;
    const std::uint8_t block[64] = {};
    Sha1Update(&context, block, 64);
    EXPECT_EQ(context.bit_count_low, 0u);
    EXPECT_EQ(context.bit_count_high, 1u);
    Sha1Update(&context, block, 32);
    EXPECT_EQ(context.bit_count_low, 256u);
    EXPECT_EQ(context.bit_count_high, 1u);
    EXPECT_EQ((context.bit_count_low >> 3) & 63, 32u) << "32 bytes buffered";
}

// The library runs SHA-NI exactly where the CPU has it, and both paths give one digest.
TEST(Sha1, PathSelection) {
    EXPECT_EQ(Sha1ChosenPath() == Sha1Path::kShaNi, Sha1ShaNiAvailable());
    const std::vector<std::uint8_t> message(1000, 'q');
    std::uint8_t portable[20];
    std::uint8_t shani[20];
    testing::Sha1OnPath(Sha1Path::kPortable, message.data(), 1000, portable);
    testing::Sha1OnPath(Sha1Path::kShaNi, message.data(), 1000, shani);
    EXPECT_EQ(Hex(portable, 20), Reference(message));
    EXPECT_EQ(Hex(shani, 20), Reference(message));
}

TEST(DigestData, FirstFailingCheckDecidesTheResult) {
    const std::uint8_t data[3] = {'a', 'b', 'c'};
    std::uint8_t digest[20];
    std::uint32_t room = 20;

    EXPECT_EQ(DigestData(nullptr, 3, digest, &room), 1);
    EXPECT_EQ(DigestData(nullptr, 0, nullptr, nullptr), 1) << "data null is tested first";
    EXPECT_EQ(DigestData(data, 3, nullptr, &room), 3);
    EXPECT_EQ(DigestData(data, 0, nullptr, &room), 3) << "digest null before length 0";

    std::memset(digest, 0x5A, sizeof digest);
    room = 20;
    EXPECT_EQ(DigestData(data, 0, digest, &room), 2);
    EXPECT_EQ(room, 20u);
    for (std::uint8_t b : digest) {
        ASSERT_EQ(b, 0x5A) << "length 0 writes nothing";
    }
    room = 0;
    EXPECT_EQ(DigestData(data, 0, digest, &room), 2) << "length 0 before the capacity";

    room = 19;
    EXPECT_EQ(DigestData(data, 3, digest, &room), 4);
    EXPECT_EQ(room, 19u);
    for (std::uint8_t b : digest) {
        ASSERT_EQ(b, 0x5A) << "capacity 19 writes nothing";
    }
    EXPECT_EQ(DigestData(data, 3, digest, nullptr), 4) << "no capacity at all";

    room = 20;
    EXPECT_EQ(DigestData(data, 3, digest, &room), 0);
    EXPECT_EQ(room, 20u);
    EXPECT_EQ(Hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace tessera
