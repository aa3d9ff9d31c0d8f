// GetUsrPubKey: the bare modulus, the room, the certificate's extent from its own header.
#include <gtest/gtest.h>

#include <memory>

#include "client_support.h"

namespace tessera::client_test {
namespace {

using tessera::client::kBadArgument;
using tessera::client::kBadCertificate;
using tessera::client::kNoRoom;
using tessera::client::kNotRsa;

// The key returned is the modulus without its DER sign byte, so a 1024-bit key gives 128 bytes. It
// is compared in hex with what openssl prints for -modulus.
TEST(GetUsrPubKey, ModulusMatchesOpenssl) {
    for (const Certificate* cert : TestPki().Rsa()) {
        SCOPED_TRACE(cert->name);
        const auto der = Exact(cert->der);
        const KeyResult key = PublicKey(der.get());
        ASSERT_EQ(key.result, 0);
        EXPECT_EQ(key.key.size(), 128u) << "1024-bit keys, no sign byte";
        EXPECT_EQ(ToHex(key.key), OpensslField(*cert, "-modulus"));
    }
}

// A room of 128, the modulus length itself, is enough; the helper sizes its buffer to that same
// room.
TEST(GetUsrPubKey, RoomOfExactlyTheModulusIsEnough) {
    const auto der = Exact(TestPki().user.der);
    EXPECT_EQ(PublicKey(der.get(), 128).result, 0);
}

// A failing call must leave key_length at the given room and the buffer's 0xEE fill untouched. A
// room of 0 fails the same way.
TEST(GetUsrPubKey, TooLittleRoomFailsAndLeavesTheOutputsAlone) {
    const auto der = Exact(TestPki().user.der);
    std::vector<uint8_t> key(127, 0xEE);
    uint32_t key_length = 127;
    EXPECT_EQ(GetUsrPubKey(der.get(), key.data(), &key_length), kNoRoom);
    EXPECT_EQ(key_length, 127u);
    EXPECT_EQ(key, std::vector<uint8_t>(127, 0xEE));
    key_length = 0;
    EXPECT_EQ(GetUsrPubKey(der.get(), key.data(), &key_length), kNoRoom);
}

TEST(GetUsrPubKey, EcCertificateIsNotRsa) {
    const auto der = Exact(TestPki().ec.der);
    EXPECT_EQ(PublicKey(der.get()).result, kNotRsa);
}

// Each of the three pointers set to null in turn gives kBadArgument.
TEST(GetUsrPubKey, NullArgumentsFail) {
    const Bytes& der = TestPki().user.der;
    std::vector<uint8_t> key(2000);
    uint32_t key_length = 2000;
    EXPECT_EQ(GetUsrPubKey(nullptr, key.data(), &key_length), kBadArgument);
    EXPECT_EQ(GetUsrPubKey(der.data(), nullptr, &key_length), kBadArgument);
    EXPECT_EQ(GetUsrPubKey(der.data(), key.data(), nullptr), kBadArgument);
}

// These are refused from the header alone. For example, 82 FF FF gives 4 + 65535 = 65539 bytes in
// all, past the largest accepted extent of 65535, and 83 01 00 00 states 65536 bytes of content.
TEST(GetUsrPubKey, BadOuterHeadersAreRefusedWithoutReadingOn) {
    const Bytes headers[] = {
        {0x31, 0x82, 0x01, 0x00},                    // not a SEQUENCE
        {0x30, 0x80},                                // indefinite length
        {0x30, 0x85, 0x00, 0x00, 0x00, 0x01, 0x00},  // five length bytes
        {0x30, 0x82, 0xFF, 0xFF},                    // 65539 bytes in all
        {0x30, 0x82, 0xFF, 0xFC},                    // 65536 bytes in all
        {0x30, 0x83, 0x01, 0x00, 0x00},              // 65536 bytes of content
        {0x30, 0x84, 0x00, 0x01, 0x00, 0x00},
        {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},
        // Buffers that end where the length is already absurd: nothing further is read.
        {0x30, 0x84, 0x01},
        {0x30, 0x84, 0x00, 0x01},
        {0x30, 0x83, 0x01},
    };
    // Each header is tried on its own bytes, with nothing after them.
    for (const Bytes& header : headers) {
        SCOPED_TRACE(ToHex(header));
        const auto der = Exact(header);
        EXPECT_EQ(PublicKey(der.get()).result, kBadCertificate);
    }
}

// These well-formed but tiny SEQUENCEs hold no certificate, so any nonzero result passes; no
// particular code is required.
TEST(GetUsrPubKey, SmallBogusElementsFail) {
    const Bytes cases[] = {
        {0x30, 0x00},
        {0x30, 0x03, 0x02, 0x01, 0x00},
        {0x30, 0x81, 0x03, 0x30, 0x01, 0x00},
        {0x30, 0x82, 0x00, 0x02, 0x30, 0x00},
    };
    for (const Bytes& bytes : cases) {
        SCOPED_TRACE(ToHex(bytes));
        const auto der = Exact(bytes);
        EXPECT_NE(PublicKey(der.get()).result, 0);
    }
}

// Appending 64 zero bytes changes neither the result nor the key.
TEST(GetUsrPubKey, ExtentComesFromTheOuterLength) {
    Bytes der = TestPki().user.der;
    const KeyResult plain = PublicKey(der.data());
    der.insert(der.end(), 64, 0x00);  // trailing bytes are not part of the certificate
    const KeyResult padded = PublicKey(der.data());
    EXPECT_EQ(padded.result, 0);
    EXPECT_EQ(padded.key, plain.key);
}

// An outer length that claims less than the certificate holds: every shorter claim, in a buffer
// of exactly the claimed size.
TEST(GetUsrPubKey, ShortenedOuterLengthFailsCleanly) {
    const Bytes& full = TestPki().user.der;
    // The real header must use the two-byte long form, so it is 4 bytes and bytes 2 and 3 hold the
    // length that is overwritten.
    ASSERT_EQ(full[1], 0x82);
    const size_t content = full.size() - 4;
    // Every claim from 0 up to one below the real content length is tried, each in 4 + claim
    // bytes, so the structure is always cut short inside its own stated extent.
    for (size_t claim = 0; claim < content; ++claim) {
        Bytes cut(full.begin(), full.begin() + 4 + static_cast<std::ptrdiff_t>(claim));
        cut[2] = static_cast<uint8_t>(claim >> 8);
        cut[3] = static_cast<uint8_t>(claim);
        const auto der = Exact(cut);
        ASSERT_NE(PublicKey(der.get()).result, 0) << claim;
    }
}

}  // namespace
}  // namespace tessera::client_test
