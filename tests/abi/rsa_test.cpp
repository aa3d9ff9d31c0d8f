// RSA encryption with card-drawn padding and decryption on the card (token edition).
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <utility>

#include "product.h"

namespace tessera::test {
namespace {

// SetUp fails the test when the edition exports no RsaEncrypt1, so no test calls through a null
// function pointer.
class TokenOnlyRsa : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(api_.RsaEncrypt1, nullptr);
        handle_ = OpenSession();
    }
    // Queues GET CHALLENGE answers of 10 bytes, none zero unless asked.
    void QueueRandom(size_t answers, uint8_t fill = 0x5A) const {
        // Every answer carries status 0x9000; tests queue one per expected draw so that Pending()
        // can show none was left unused.
        for (size_t i = 0; i < answers; ++i)
            reader_.Answer(0x9000, Bytes(10, fill));
    }
    // Gives the library 128 bytes of room, the modulus size, and on success checks that it reports
    // all 128 bytes written.
    int32_t Encrypt(const Bytes& modulus, const Bytes& plaintext, Bytes* out) const {
        out->assign(128, 0);
        uint32_t length = 128;
        const int32_t r = api_.RsaEncrypt1(modulus.data(), plaintext.data(),
                                           static_cast<uint32_t>(plaintext.size()), out->data(),
                                           &length, handle_);
        if (r == 0) {
            EXPECT_EQ(length, 128u);
        }
        return r;
    }
    const Api& api_ = Product();
    const Scripted& reader_ = Reader();
    int32_t handle_ = 0;
};

// Padding is 125 - L bytes at up to 10 per draw: L=115 to 117 needs 8 to 10 bytes and one draw,
// L=100 needs 25 and three draws, and L=1 needs 124 and thirteen draws.
TEST_F(TokenOnlyRsa, PaddingDrawsExactlyWhatTheBlockNeeds) {
    const struct {
        size_t plaintext;
        size_t commands;
    } cases[] = {{117, 1}, {116, 1}, {115, 1}, {100, 3}, {1, 13}};
    for (const auto& c : cases) {
        reader_.Clear();
        QueueRandom(c.commands);
        const Bytes plaintext = RandomBytes(c.plaintext);
        Bytes ciphertext;
        ASSERT_EQ(Encrypt(SharedRsaKey().Modulus(), plaintext, &ciphertext), 0);
        EXPECT_EQ(reader_.Commands().size(), c.commands) << c.plaintext;
        // No queued answer may remain, so the library draws no more than the padding needs.
        EXPECT_EQ(reader_.Pending(), 0u);
        // 00 02, 125-L bytes of the card's randomness, 00, plaintext.
        Bytes block{0x00, 0x02};
        block.insert(block.end(), 125 - c.plaintext, 0x5A);
        block.push_back(0x00);
        block.insert(block.end(), plaintext.begin(), plaintext.end());
        // Running the private-key operation on the ciphertext must give back this exact block,
        // with the card's bytes unchanged as padding.
        EXPECT_EQ(ToHex(SharedRsaKey().PrivateOperation(ciphertext)), ToHex(block)) << c.plaintext;
    }
}

// A draw whose kept bytes hold a zero is thrown away and drawn again, which costs a second
// command.
TEST_F(TokenOnlyRsa, ZeroRandomBytesAreDrawnAgainButNotForEver) {
    reader_.Answer(0x9000, Hex("5A5A5A5A5A5A5A005A5A"));  // the 8 bytes kept hold a zero
    QueueRandom(1);
    Bytes ciphertext;
    ASSERT_EQ(Encrypt(SharedRsaKey().Modulus(), Bytes(117, 7), &ciphertext), 0);
    EXPECT_EQ(reader_.Commands().size(), 2u);

    reader_.Clear();
    // With only zero answers the library stops after 64 draws and returns 50; 100 answers are
    // queued, so the limit ends the loop and the queue does not run dry.
    QueueRandom(100, 0x00);
    EXPECT_EQ(Encrypt(SharedRsaKey().Modulus(), Bytes(117, 7), &ciphertext), 50);
    EXPECT_EQ(reader_.Commands().size(), 64u) << "a card that only answers zeros gives up";
}

TEST_F(TokenOnlyRsa, EncryptionArgumentResults) {
    const Bytes& modulus = SharedRsaKey().Modulus();
    const Bytes plaintext(10, 1);
    Bytes out(128);
    uint32_t room = 128;
    // These checks all run before any command: a null modulus gives 5, a null or empty plaintext
    // gives 6, and a plaintext over 117 bytes, a null output or room under 128 each give 20.
    EXPECT_EQ(api_.RsaEncrypt1(nullptr, plaintext.data(), 10, out.data(), &room, handle_), 5);
    EXPECT_EQ(api_.RsaEncrypt1(modulus.data(), nullptr, 10, out.data(), &room, handle_), 6);
    EXPECT_EQ(api_.RsaEncrypt1(modulus.data(), plaintext.data(), 0, out.data(), &room, handle_), 6);
    const Bytes long_text(118, 1);
    EXPECT_EQ(api_.RsaEncrypt1(modulus.data(), long_text.data(), 118, out.data(), &room, handle_),
              20);
    EXPECT_EQ(api_.RsaEncrypt1(modulus.data(), plaintext.data(), 10, nullptr, &room, handle_), 20);
    uint32_t small = 127;
    EXPECT_EQ(api_.RsaEncrypt1(modulus.data(), plaintext.data(), 10, out.data(), &small, handle_),
              20);
    EXPECT_TRUE(reader_.Commands().empty());
    // The random draw's own failures pass through.
    reader_.Answer(0x6200);
    // A draw answered with 0x6200 comes back as 1.
    EXPECT_EQ(api_.RsaEncrypt1(modulus.data(), plaintext.data(), 10, out.data(), &room, handle_),
              1);
    // A zero handle gives 9.
    EXPECT_EQ(api_.RsaEncrypt1(modulus.data(), plaintext.data(), 10, out.data(), &room, 0), 9);
}

// The scripted card's private-key operation: the ciphertext arrives reversed, the block
// leaves reversed.
uint32_t CardDecrypts(void* context, const uint8_t* command, uint32_t length, uint8_t* response,
                      uint8_t* response_length, uint8_t room) {
    const auto* key = static_cast<const RsaKey*>(context);
    // Anything other than a 133-byte command (5 header bytes, then the 128-byte ciphertext) with
    // 0xF8 as its second byte, or with less than 128 bytes of room, gets 0x6D00, so a malformed
    // command makes the round trip fail.
    if (length != 133 || command[1] != 0xF8 || room < 128)
        return 0x6D00;
    const Bytes ciphertext = Reversed(Bytes(command + 5, command + 133));
    const Bytes block = Reversed(key->PrivateOperation(ciphertext));
    // The whole 128-byte block is returned with its padding, so stripping the padding is left to
    // the library.
    std::memcpy(response, block.data(), 128);
    *response_length = 128;
    return 0x9000;
}

// Thirteen draws cover the longest padding (L=1); with the larger L the unused answers stay queued
// until the next Clear.
TEST_F(TokenOnlyRsa, RoundTripThroughTheCard) {
    for (size_t n : {size_t{1}, size_t{16}, size_t{117}}) {
        reader_.Clear();
        QueueRandom(13);
        const Bytes plaintext = RandomBytes(n);
        Bytes ciphertext;
        ASSERT_EQ(Encrypt(SharedRsaKey().Modulus(), plaintext, &ciphertext), 0);
        reader_.Clear();
        reader_.Answer(0x9000);  // application PIN
        // From here the decrypt answer is worked out by CardDecrypts with the shared key.
        reader_.Responder(CardDecrypts, const_cast<RsaKey*>(&SharedRsaKey()));
        Bytes out(128, 0xEE);
        uint32_t length = 128;
        ASSERT_EQ(api_.RsaDecrypt1(0, ciphertext.data(), 128, out.data(), &length, handle_), 0);
        // The reported length shrinks from 128 to the size of the recovered plaintext.
        EXPECT_EQ(length, n);
        EXPECT_EQ(ToHex(out.data(), length), ToHex(plaintext));
        const auto commands = reader_.Commands();
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(ToHex(commands[0]), "0020008A083539313733303436");
        // The second command is the fixed prefix followed by the 128 ciphertext bytes in reverse
        // order.
        EXPECT_EQ(ToHex(commands[1]), "80F8840080" + ToHex(Reversed(ciphertext)));
        // The responder is removed so that later iterations start from plain queued answers.
        reader_.Responder(nullptr, nullptr);
    }
}

// Checks the padding against an independent decryptor: openssl makes a 1024-bit key, prints its
// modulus as hex, and must turn the library's ciphertext back into the same 42 bytes using PKCS#1
// v1.5 padding.
TEST_F(TokenOnlyRsa, OpensslDecryptsWhatTheLibraryEncrypts) {
    const std::string dir = TempDir("rsa");
    ASSERT_EQ(RunCommand("openssl genrsa -out " + dir + "/key.pem 1024"), 0);
    // cut keeps the text after the first '=', leaving only the hex modulus in the file.
    ASSERT_EQ(RunCommand("openssl rsa -in " + dir + "/key.pem -noout -modulus | cut -d= -f2 > " +
                         dir + "/modulus"),
              0);
    const Bytes text = ReadFile(dir + "/modulus");
    const Bytes modulus = Hex(std::string(text.begin(), text.end()));
    ASSERT_EQ(modulus.size(), 128u);
    // A fill of 0x33 keeps every padding byte nonzero, so no draw is repeated.
    QueueRandom(13, 0x33);
    const Bytes plaintext = RandomBytes(42);
    Bytes ciphertext;
    ASSERT_EQ(Encrypt(modulus, plaintext, &ciphertext), 0);
    WriteFile(dir + "/ct", ciphertext);
    ASSERT_EQ(RunCommand("openssl pkeyutl -decrypt -inkey " + dir +
                         "/key.pem -pkeyopt "
                         "rsa_padding_mode:pkcs1 -in " +
                         dir + "/ct -out " + dir + "/pt"),
              0);
    EXPECT_EQ(ToHex(ReadFile(dir + "/pt")), ToHex(plaintext));
}

TEST_F(TokenOnlyRsa, DecryptionResults) {
    const Bytes ciphertext(128, 0x11);
    // Blocks as the card returns them (card byte order is applied below).
    Bytes zero_at_10(128, 0xAB);
    zero_at_10[0] = 0x00;
    zero_at_10[1] = 0x02;
    // The layout is 00 02, eight 0xAB bytes at indexes 2 to 9, and a separator at 10, so the
    // plaintext runs from 11 to 127, 117 bytes.
    zero_at_10[10] = 0x00;
    // Byte 1 stays 0xAB instead of 02, and no zero follows byte 0.
    Bytes no_zero(128, 0xAB);
    no_zero[0] = 0x00;
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, Bytes>> answers;
        uint32_t length;
        int32_t expected;
        uint32_t out_length;
        size_t commands;
    };
    // After the application PIN, a malformed, short (100-byte) or empty answer gives 540 and a
    // card refusal gives 730; application-PIN results 1 and 2 stop after one command, and any
    // ciphertext length other than 128 gives 20 before any command.
    const Case cases[] = {
        {"first zero at index 10", {{0x9000, {}}, {0x9000, Reversed(zero_at_10)}}, 128, 0, 117, 2},
        {"no zero after byte 0", {{0x9000, {}}, {0x9000, Reversed(no_zero)}}, 128, 540, 999, 2},
        {"short answer", {{0x9000, {}}, {0x9000, Bytes(100, 1)}}, 128, 540, 999, 2},
        {"no data", {{0x9000, {}}, {0x9000, {}}}, 128, 540, 999, 2},
        {"card refuses", {{0x9000, {}}, {0x6982, {}}}, 128, 730, 999, 2},
        {"app PIN warns", {{0x6200, {}}}, 128, 1, 999, 1},
        {"app PIN refused", {{0x6A88, {}}}, 128, 2, 999, 1},
        {"ciphertext 127", {}, 127, 20, 999, 0},
        {"ciphertext 129", {}, 129, 20, 999, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader_.Clear();
        for (const auto& [sw, data] : c.answers)
            reader_.Answer(sw, data);
        // The buffer holds 129 bytes so that the 129-length case passes a buffer that really is
        // that long.
        const Bytes input(129, 0x11);
        Bytes out(128);
        // A room of 200 is more than any block needs, and it must still read 200 after every
        // failure.
        uint32_t length = 200;
        const int32_t r = api_.RsaDecrypt1(0, input.data(), c.length, out.data(), &length, handle_);
        EXPECT_EQ(r, c.expected);
        if (r == 0) {
            EXPECT_EQ(length, c.out_length);
            EXPECT_EQ(ToHex(out.data(), length),
                      ToHex(Bytes(zero_at_10.begin() + 11, zero_at_10.end())));
        } else {
            EXPECT_EQ(length, 200u) << "unchanged on failure";
        }
        EXPECT_EQ(reader_.Commands().size(), c.commands);
    }
    uint32_t small = 127;
    Bytes out(128);
    // A room of 127 bytes is refused with 20.
    EXPECT_EQ(api_.RsaDecrypt1(0, ciphertext.data(), 128, out.data(), &small, handle_), 20);
    // The application PIN comes first; then there is no ciphertext to reverse.
    reader_.Clear();
    reader_.Answer(0x9000);
    uint32_t room = 128;
    // A null ciphertext is only noticed after the application-PIN command, and it gives 540
    // instead of an argument error.
    EXPECT_EQ(api_.RsaDecrypt1(0, nullptr, 128, out.data(), &room, handle_), 540);
    EXPECT_EQ(reader_.Commands().size(), 1u);
}

// Only a type-2 block with at least eight padding bytes holds a plaintext; every other block is
// the one code 540, whatever is wrong with it, and leaves the output alone.
TEST_F(TokenOnlyRsa, DecryptionAcceptsOnlyWellFormedBlocks) {
    // Builds 00 02, 0xAB padding and a separator at 40, which leaves 87 plaintext bytes from 41 to
    // 127, then applies the listed byte overrides.
    auto block = [](std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
        Bytes b(128, 0xAB);
        b[0] = 0x00;
        b[1] = 0x02;
        b[40] = 0x00;
        for (const auto& [at, value] : bytes)
            b[at] = value;
        return b;
    };
    // A zero at 10 leaves exactly eight padding bytes and is accepted, while a zero at 9 leaves
    // seven and is refused.
    const struct {
        const char* what;
        Bytes block;
        int32_t expected;
        uint32_t length;
    } cases[] = {
        {"well formed", block({}), 0, 87},
        {"separator right after eight padding bytes", block({{10, 0x00}}), 0, 117},
        {"separator at the last byte: empty plaintext", block({{40, 0xAB}, {127, 0x00}}), 0, 0},
        {"first byte not zero", block({{0, 0x01}}), 540, 0},
        {"block type 1", block({{1, 0x01}}), 540, 0},
        {"block type 0", block({{1, 0x00}}), 540, 0},
        {"seven padding bytes", block({{9, 0x00}}), 540, 0},
        {"separator right behind the type", block({{2, 0x00}}), 540, 0},
        {"no separator", block({{40, 0xAB}}), 540, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reader_.Clear();
        reader_.Answer(0x9000);
        reader_.Answer(0x9000, Reversed(c.block));
        const Bytes ciphertext(128, 0x11);
        Bytes out(128, 0xEE);
        uint32_t length = 128;
        ASSERT_EQ(api_.RsaDecrypt1(0, ciphertext.data(), 128, out.data(), &length, handle_),
                  c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(ToHex(out.data(), length),
                      ToHex(Bytes(c.block.end() - static_cast<long>(c.length), c.block.end())));
        } else {
            EXPECT_EQ(length, 128u);
            // On refusal, out keeps its 0xEE fill and length keeps its 128.
            EXPECT_EQ(ToHex(out), ToHex(Bytes(128, 0xEE)));
        }
    }
}

// Random blocks that are not type 2 never decrypt, however their zero bytes fall.
TEST_F(TokenOnlyRsa, RandomBlocksAreRefused) {
    const Bytes ciphertext(128, 0x22);
    for (int i = 0; i < 300; ++i) {
        Bytes b = RandomBytes(128);
        // One iteration in three forces byte 0 odd, so it is nonzero; the others set byte 0 to
        // zero and change a byte 1 of 02 to 03, so no block is type 2.
        b[0] = static_cast<uint8_t>(i % 3 == 0 ? b[0] | 1 : 0);
        if (b[0] == 0 && b[1] == 0x02)
            b[1] = 0x03;
        reader_.Clear();
        reader_.Answer(0x9000);
        reader_.Answer(0x9000, Reversed(b));
        Bytes out(128);
        uint32_t length = 128;
        // A block that is wrongly accepted is printed in hex.
        ASSERT_EQ(api_.RsaDecrypt1(0, ciphertext.data(), 128, out.data(), &length, handle_), 540)
            << ToHex(b);
    }
}

}  // namespace
}  // namespace tessera::test
