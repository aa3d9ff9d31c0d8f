// The one DER length reader under each of its four rules: what every first length byte reads
// as, and that nothing past the readable bytes is read.
#include <gtest/gtest.h>

#include <vector>

#include "cert/der_length.h"

namespace tessera {
namespace {

TEST(DerLength, EachRuleReadsTheFirstLengthByteItsOwnWay) {
    // total = header + content, 0 when the rule refuses or the bytes run out.
    const struct {
        std::vector<std::uint8_t> der;
        std::uint32_t outer, definite3, issuing_split, token_split;
    } cases[] = {
        {{0x30, 0x05}, 0, 7, 7, 7},                              // short form
        {{0x30, 0x80}, 0, 0, 0x82, 2},                           // no length bytes
        {{0x30, 0x81, 0x90}, 0x93, 0x93, 0x93, 0x93},            // one length byte
        {{0x30, 0x82, 0x01, 0x00}, 0x104, 0x104, 0x104, 0x104},  // two
        {{0x30, 0x83, 0x01, 0x00, 0x00}, 0, 0x10005, 0x85, 0x10005},
        {{0x30, 0x84, 0x00, 0x01, 0x00, 0x00}, 0, 0, 0x10006, 0x10006},
        {{0x30, 0x85, 0, 0, 0, 0, 1}, 0, 0, 0x87, 0},
        {{0x30, 0x82, 0x01}, 0, 0, 0, 0},           // a length byte missing
        {{0x30}, 0, 0, 0, 0},                       // no length field at all
        {{0x31, 0x81, 0x10}, 0, 0x13, 0x13, 0x13},  // the outer rule wants a SEQUENCE
    };
    for (const auto& c : cases) {
        const auto size = static_cast<std::uint32_t>(c.der.size());
        EXPECT_EQ(DerTotalSize(c.der.data(), size, kOuterCertificate, 0x30), c.outer);
        EXPECT_EQ(DerTotalSize(c.der.data(), size, kDefinite3), c.definite3);
        EXPECT_EQ(DerTotalSize(c.der.data(), size, kIssuingSplit), c.issuing_split);
        EXPECT_EQ(DerTotalSize(c.der.data(), size, kTokenSplit), c.token_split);
    }
}

TEST(DerLength, ReadsAtAnOffsetWithinTheSizeOnly) {
    const std::uint8_t der[] = {0x00, 0x00, 0x04, 0x82, 0x01, 0x02};
    DerHeader header{};
    ASSERT_TRUE(ReadDerLength(der, sizeof der, 2, kTokenSplit, &header));
    EXPECT_EQ(header.header, 4u);
    EXPECT_EQ(header.length, 0x0102u);
    EXPECT_FALSE(ReadDerLength(der, 5, 2, kTokenSplit, &header)) << "second length byte cut off";
    EXPECT_FALSE(ReadDerLength(der, sizeof der, 6, kTokenSplit, &header));
    EXPECT_FALSE(ReadDerLength(der, sizeof der, 7, kTokenSplit, &header));
    EXPECT_FALSE(ReadDerLength(nullptr, 4, 0, kTokenSplit, &header));
}

}  // namespace
}  // namespace tessera
