// Signing on the (scripted) card with a real key, and verification on the host.
#include <gtest/gtest.h>

#include "pki.h"
#include "product.h"

namespace tessera::test {
namespace {

// The key in the form this edition's verification takes.
Bytes EditionKey(const RsaKey& key) {
    // The issuing edition verifies against the key's DER public-key encoding and the other edition
    // against the bare modulus, so every verification below builds its key through here to run
    // unchanged on either edition.
    return EditionUnderTest() == Edition::kIssuing ? key.DerPublicKey() : key.Modulus();
}

// Each test opens its own session in SetUp; reader_ is the scripted reader, which hands its queued
// answers to the product's commands in the order they were queued and records every command it
// receives.
class Signing : public ::testing::Test {
  protected:
    void SetUp() override { handle_ = OpenSession(); }
    // Scripts both PIN checks as accepted and the card's signature of `digest`.
    void ScriptCardSigns(const Bytes& digest, bool app_pin = true) {
        // When app_pin is false only two answers are queued, matching a product that sends no
        // application-PIN VERIFY.
        if (app_pin)
            reader_.Answer(0x9000);
        reader_.Answer(0x9000);
        // The signature is computed on the host with the same key and queued reversed, in card
        // byte order, so the product has to reverse it back before any host-side verification can
        // accept it.
        reader_.Answer(0x9000, Reversed(SharedRsaKey().SignDigest(digest)));
    }
    const Api& api_ = Product();
    const Scripted& reader_ = Reader();
    int32_t handle_ = 0;
};

TEST_F(Signing, SignatureFromTheCardVerifiesHereAndWithOpenssl) {
    const Bytes data = RandomBytes(1000);
    const Bytes digest = Sha1(data);
    ScriptCardSigns(digest);
    // 128 bytes is the shared key's signature length; length goes in as the room in the buffer and
    // comes back as the number of bytes written.
    Bytes signature(128, 0);
    uint32_t length = 128;
    // SignProc1 takes the whole 1000-byte message and hashes it itself; the card only ever sees
    // the 20-byte SHA-1 digest.
    ASSERT_EQ(api_.SignProc1(handle_, 0, data.data(), static_cast<uint32_t>(data.size()),
                             signature.data(), &length, kPin),
              0);
    EXPECT_EQ(length, 128u);
    const auto commands = reader_.Commands();
    // Exactly three APDUs: a VERIFY of a fixed application PIN (P2 0x8A), a VERIFY of kPin as 8
    // bytes (P2 0x82), then the signing command, whose Lc 0x14 is the 20-byte digest.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(ToHex(commands[0]), "0020008A083539313733303436");
    EXPECT_EQ(ToHex(commands[1]), "0020008208" + ToHex(kPin, 8));
    EXPECT_EQ(ToHex(commands[2]), "80F2830014" + ToHex(Reversed(digest)))
        << "the digest goes to the card in card byte order";

    // The same signature must pass the product's own verification, which is given the raw message,
    // not the digest.
    const Bytes key = EditionKey(SharedRsaKey());
    EXPECT_EQ(api_.VerifyProc1(0, 0, key.data(), static_cast<uint32_t>(key.size()), data.data(),
                               static_cast<uint32_t>(data.size()), signature.data(), length),
              0);

    // It must also pass a second check that receives the key as SubjectPublicKeyInfo, so
    // acceptance does not rest on the product's code alone.
    EXPECT_TRUE(VerifiedElsewhere(SharedRsaKey().SubjectPublicKeyInfo(), data, signature));
}

// SignDigest1 is always tested and SignNoHash1 only when this edition exports it; both take a
// caller-computed digest and must send the same signing command that SignProc1 sends for the
// message.
TEST_F(Signing, DigestVariantsSendTheSameCommands) {
    const Bytes data = RandomBytes(77);
    const Bytes digest = Sha1(data);
    std::vector<decltype(api_.SignDigest1)> variants{api_.SignDigest1};
    if (api_.SignNoHash1 != nullptr)
        variants.push_back(api_.SignNoHash1);
    for (auto sign : variants) {
        // Clearing the reader between variants drops the previous variant's commands and answers,
        // so Commands()[2] is this variant's own signing command.
        reader_.Clear();
        ScriptCardSigns(digest);
        Bytes signature(128);
        uint32_t length = 128;
        ASSERT_EQ(sign(handle_, 0, digest.data(), 20, signature.data(), &length, kPin), 0);
        EXPECT_EQ(ToHex(reader_.Commands()[2]), "80F2830014" + ToHex(Reversed(digest)));
        // Verification still takes the 77-byte message, which VerifyProc1 hashes, so a variant
        // that signed anything but the SHA-1 of data fails here.
        const Bytes key = EditionKey(SharedRsaKey());
        EXPECT_EQ(api_.VerifyProc1(0, 0, key.data(), static_cast<uint32_t>(key.size()), data.data(),
                                   77, signature.data(), 128),
                  0);
    }
}

// With app_pin false only two answers are queued, and exactly two commands must be sent, the first
// of them already the user-PIN VERIFY (P2 0x82).
TEST_F(Signing, SignProcSpSkipsTheApplicationPin) {
    const Bytes data{1, 2, 3};
    ScriptCardSigns(Sha1(data), false);
    Bytes signature(128);
    uint32_t length = 128;
    ASSERT_EQ(api_.SignProcSp(handle_, 0, data.data(), 3, signature.data(), &length, kPin), 0);
    const auto commands = reader_.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(ToHex(commands[0]), "0020008208" + ToHex(kPin, 8));
}

// Each row queues status words, calls SignProc1 and checks the result and how many commands went
// out; the count shows the product stops at the first failing status, e.g. a refused application
// PIN gives 2 after one command.
TEST_F(Signing, FailureResults) {
    const Bytes data{1, 2, 3};
    struct Case {
        const char* what;
        std::vector<uint32_t> answers;  // status words in order; the last signs when 9000
        uint32_t data_length;
        uint32_t room;
        int32_t expected;
        size_t commands;
    };
    const Case cases[] = {
        {"application PIN warns", {0x6200}, 3, 128, 1, 1},
        {"application PIN refused", {0x6A88}, 3, 128, 2, 1},
        {"user PIN wrong", {0x9000, 0x63C2}, 3, 128, 90, 2},
        {"user PIN blocked", {0x9000, 0x6983}, 3, 128, 9, 2},
        {"empty message still presents both PINs", {0x9000, 0x9000}, 0, 128, 510, 2},
        {"signing refused", {0x9000, 0x9000, 0x6982}, 3, 128, 550, 3},
        {"signature buffer one short, found after signing",
         {0x9000, 0x9000, 0x9000},
         3,
         127,
         540,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader_.Clear();
        for (size_t i = 0; i < c.answers.size(); ++i) {
            // Only a 9000 at index 2, the signing answer, carries 128 bytes of signature; earlier
            // answers carry none. In the last row that signature arrives but exceeds the 127 bytes
            // of room, so 540 comes after three commands.
            const bool signs = i == 2 && c.answers[i] == 0x9000;
            reader_.Answer(c.answers[i], signs ? Bytes(128, 0x5A) : Bytes{});
        }
        // The 0xEE fill, together with the unchanged length, shows that no failure path writes to
        // either output argument.
        Bytes signature(128, 0xEE);
        uint32_t length = c.room;
        EXPECT_EQ(
            api_.SignProc1(handle_, 0, data.data(), c.data_length, signature.data(), &length, kPin),
            c.expected);
        EXPECT_EQ(reader_.Commands().size(), c.commands);
        EXPECT_EQ(length, c.room) << "argument 6 unchanged on failure";
        EXPECT_EQ(signature[0], 0xEE) << "nothing written on failure";
    }
}

// Digest lengths 0 and 201 give 540 only after both VERIFYs have gone out, so the PIN checks come
// before the digest check, and no signing command is sent.
TEST_F(Signing, CallerDigestOutOfRangeGives540AfterThePins) {
    const Bytes digest(201, 0x11);
    for (uint32_t length : {0u, 201u}) {
        reader_.Clear();
        reader_.Answer(0x9000);
        reader_.Answer(0x9000);
        Bytes signature(128);
        uint32_t room = 128;
        EXPECT_EQ(
            api_.SignDigest1(handle_, 0, digest.data(), length, signature.data(), &room, kPin),
            540);
        EXPECT_EQ(reader_.Commands().size(), 2u);
    }
    reader_.Clear();
    reader_.Answer(0x9000);
    reader_.Answer(0x9000);
    uint32_t room = 128;
    Bytes signature(128);
    // A null digest pointer with a valid length is refused the same way; only the two PIN answers
    // are queued for it.
    EXPECT_EQ(api_.SignDigest1(handle_, 0, nullptr, 20, signature.data(), &room, kPin), 540);
    // The card answers without data: nothing to reverse.
    reader_.Clear();
    reader_.Answer(0x9000);
    reader_.Answer(0x9000);
    reader_.Answer(0x9000);
    EXPECT_EQ(api_.SignDigest1(handle_, 0, digest.data(), 20, signature.data(), &room, kPin), 540);
}

// SetUp signs the SHA-1 of 300 random bytes on the host; unlike ScriptCardSigns, signature_ stays
// in normal byte order, the form VerifyProc1 takes.
class Verification : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = RandomBytes(300);
        signature_ = SharedRsaKey().SignDigest(Sha1(data_));
        key_ = EditionKey(SharedRsaKey());
    }
    // The first two arguments are always 0 here and the lengths come from the vectors, so a test
    // changes a length by resizing the vector.
    int32_t Verify(const Bytes& key, const Bytes& data, const Bytes& signature) const {
        return api_.VerifyProc1(0, 0, key.data(), static_cast<uint32_t>(key.size()), data.data(),
                                static_cast<uint32_t>(data.size()), signature.data(),
                                static_cast<uint32_t>(signature.size()));
    }
    const Api& api_ = Product();
    Bytes data_, signature_, key_;
};

TEST_F(Verification, AnyChangedByteGivesMismatch) {
    ASSERT_EQ(Verify(key_, data_, signature_), 0);
    // In the issuing edition key_ is the DER form and the modulus bytes flipped below start at
    // byte 7; otherwise key_ is the modulus itself and they start at byte 0.
    const size_t modulus_at = EditionUnderTest() == Edition::kIssuing ? 7 : 0;
    // Positions 0, 1, 64 and 127 cover both ends and the middle of the 128-byte signature and
    // modulus; each changed input alone must give 580.
    for (size_t i : {size_t{0}, size_t{1}, size_t{64}, size_t{127}}) {
        Bytes data = data_;
        data[i] ^= 0x01;
        EXPECT_EQ(Verify(key_, data, signature_), 580) << "data byte " << i;
        Bytes signature = signature_;
        signature[i] ^= 0x80;
        EXPECT_EQ(Verify(key_, data_, signature), 580) << "signature byte " << i;
        Bytes key = key_;
        key[modulus_at + i] ^= 0x01;
        EXPECT_EQ(Verify(key, data_, signature_), 580) << "modulus byte " << i;
    }
}

TEST_F(Verification, ArgumentResults) {
    const uint8_t* none = nullptr;
    // Both key and data are null here, yet the result is 5, so the key is checked before the data.
    EXPECT_EQ(api_.VerifyProc1(0, 0, none, 140, none, 0, signature_.data(), 128), 5);
    EXPECT_EQ(api_.VerifyProc1(0, 0, key_.data(), 0, data_.data(), 300, signature_.data(), 128), 5);
    EXPECT_EQ(api_.VerifyProc1(0, 0, key_.data(), static_cast<uint32_t>(key_.size()), none, 300,
                               signature_.data(), 128),
              6);
    // A zero data length is refused like a null data pointer.
    EXPECT_EQ(api_.VerifyProc1(0, 0, key_.data(), static_cast<uint32_t>(key_.size()), data_.data(),
                               0, signature_.data(), 128),
              6);
    // Lengths the work buffers cannot hold, or no signature at all.
    const Bytes big(201, 0x01);
    // A 201-byte key, a 201-byte signature or a null signature each gives 20 before any
    // comparison.
    EXPECT_EQ(api_.VerifyProc1(0, 0, big.data(), 201, data_.data(), 300, signature_.data(), 128),
              20);
    EXPECT_EQ(api_.VerifyProc1(0, 0, key_.data(), static_cast<uint32_t>(key_.size()), data_.data(),
                               300, big.data(), 201),
              20);
    EXPECT_EQ(api_.VerifyProc1(0, 0, key_.data(), static_cast<uint32_t>(key_.size()), data_.data(),
                               300, none, 128),
              20);
    // A signature shorter than the modulus cannot verify.
    EXPECT_EQ(api_.VerifyProc1(0, 0, key_.data(), static_cast<uint32_t>(key_.size()), data_.data(),
                               300, signature_.data(), 127),
              580);
}

// The block a valid signature must yield, presented as the signature itself with bytes
// behind it: the number is not below the modulus, so the public-key operation refuses it, and
// a refused operation must never count as the expected block.
TEST_F(Verification, NumbersNotBelowTheModulusNeverVerify) {
    // block is what a valid signature yields under the public key; every case below must still
    // give 580, whether it carries this block, the modulus or a value congruent to signature_.
    const Bytes block = SignatureBlock(Sha1(data_));
    const Bytes& modulus = SharedRsaKey().Modulus();
    // with returns a copy of front followed by tail, so each case can append bytes to a number.
    auto with = [](Bytes front, const Bytes& tail) {
        front.insert(front.end(), tail.begin(), tail.end());
        return front;
    };
    // signature + modulus as one number: the same residue, but not below the modulus.
    Bytes plus_modulus(129, 0);
    // Adds signature_ and modulus as 128-byte big-endian numbers into 129 bytes, least significant
    // byte first; e.g. 0xF0 and 0x20 at index 127 sum to 0x110, so 0x10 is stored at index 128 and
    // 1 carries into the next sum.
    unsigned carry = 0;
    for (size_t i = 128; i-- > 0;) {
        const unsigned sum = signature_[i] + modulus[i] + carry;
        plus_modulus[i + 1] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    // The final carry becomes the top byte, so plus_modulus is 129 bytes long even when that carry
    // is 0.
    plus_modulus[0] = static_cast<uint8_t>(carry);
    const struct {
        const char* what;
        Bytes signature;
    } cases[] = {
        {"block and two zero bytes", with(block, {0x00, 0x00})},
        {"block and other bytes", with(block, {0x12, 0x34, 0x56})},
        {"block and part of the modulus",
         with(block, Bytes(modulus.begin(), modulus.begin() + 72))},
        {"the block alone", block},
        {"the modulus itself", modulus},
        {"a valid signature plus the modulus", plus_modulus},
        {"a valid signature with a byte behind it", with(signature_, {0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Verify(key_, data_, c.signature), 580);
        // VerifyNoHash1 is checked only in the token edition, with the bare modulus and the
        // precomputed digest, and must refuse the same inputs.
        if (EditionUnderTest() == Edition::kToken) {
            const Bytes digest = Sha1(data_);
            EXPECT_EQ(Product().VerifyNoHash1(0, 0, modulus.data(), 128, digest.data(), 20,
                                              c.signature.data(),
                                              static_cast<uint32_t>(c.signature.size())),
                      580);
        }
    }
}

// A signature is a number: zero bytes in front of it, or missing from its front, do not change
// it, so a valid signature whose first byte is zero verifies in every form.
TEST_F(Verification, LeadingZeroBytesDoNotChangeTheSignature) {
    Bytes data;
    Bytes signature;
    // Signs fresh 40-byte messages until a signature starts with a zero byte, trying at most 5000
    // times; the empty check makes the first pass run.
    for (int i = 0; i < 5000 && (signature.empty() || signature[0] != 0); ++i) {
        data = RandomBytes(40);
        signature = SharedRsaKey().SignDigest(Sha1(data));
    }
    ASSERT_EQ(signature[0], 0) << "no signature with a leading zero byte found";
    size_t zeros = 0;
    while (signature[zeros] == 0)
        ++zeros;
    // The same signature is checked in three lengths: 128 bytes, with its leading zeros dropped,
    // and with three more zeros in front, 131 bytes.
    EXPECT_EQ(Verify(key_, data, signature), 0) << "128 bytes";
    EXPECT_EQ(
        Verify(key_, data, Bytes(signature.begin() + static_cast<long>(zeros), signature.end())), 0)
        << "leading zeros dropped";
    Bytes padded(3, 0);
    padded.insert(padded.end(), signature.begin(), signature.end());
    EXPECT_EQ(Verify(key_, data, padded), 0) << "more zeros in front";
}

TEST(IssuingOnlyVerification, KeyFormIsTheDerPublicKey) {
    const Api& api = Product();
    const Bytes data = RandomBytes(50);
    const Bytes signature = SharedRsaKey().SignDigest(Sha1(data));
    Bytes key = SharedRsaKey().DerPublicKey();
    // Passing 139 of the key's bytes gives 1, so a key cut short by one byte is refused, while the
    // altered 140-byte key below verifies.
    EXPECT_EQ(api.VerifyProc1(0, 0, key.data(), 139, data.data(), 50, signature.data(), 128), 1);
    key[137] = 0x03;  // the exponent field is never read: 65537 is always used
    key[139] = 0x03;
    EXPECT_EQ(api.VerifyProc1(0, 0, key.data(), 140, data.data(), 50, signature.data(), 128), 0);
}

// VerifyNoHash1 takes the bare modulus and a 20-byte digest in place of the message; a flipped
// last digest bit gives 580, a null digest 6 and a null modulus 5, the codes VerifyProc1 gives for
// data and key.
TEST(TokenOnlyVerification, NoHashMatchesVerifyProc) {
    const Api& api = Product();
    ASSERT_NE(api.VerifyNoHash1, nullptr);
    const Bytes data = RandomBytes(50);
    const Bytes digest = Sha1(data);
    const Bytes signature = SharedRsaKey().SignDigest(digest);
    const Bytes& modulus = SharedRsaKey().Modulus();
    EXPECT_EQ(
        api.VerifyNoHash1(0, 0, modulus.data(), 128, digest.data(), 20, signature.data(), 128), 0);
    Bytes other = digest;
    other[19] ^= 1;
    EXPECT_EQ(api.VerifyNoHash1(0, 0, modulus.data(), 128, other.data(), 20, signature.data(), 128),
              580);
    // Only a 20-byte digest can be checked.
    const Bytes longer(21, 0);
    EXPECT_EQ(
        api.VerifyNoHash1(0, 0, modulus.data(), 128, longer.data(), 21, signature.data(), 128), 20);
    EXPECT_EQ(
        api.VerifyNoHash1(0, 0, modulus.data(), 128, digest.data(), 19, signature.data(), 128), 20);
    EXPECT_EQ(api.VerifyNoHash1(0, 0, modulus.data(), 128, nullptr, 20, signature.data(), 128), 6);
    EXPECT_EQ(api.VerifyNoHash1(0, 0, nullptr, 128, digest.data(), 20, signature.data(), 128), 5);
}

}  // namespace
}  // namespace tessera::test
