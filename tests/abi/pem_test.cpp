// The PEM block codec through the exports EncodePEMBlock1 and DecodePEMBlock1,
// in both editions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "product.h"

namespace tessera::test {
namespace {

// Fill value of the bytes past the needed length, which no call may overwrite.
constexpr std::uint8_t kGuard = 0xA5;
// Guard bytes placed past the needed length in each buffer.
constexpr std::size_t kSlack = 16;

class Pem : public ::testing::Test {
  protected:
    void SetUp() override {
        encode_ = Product().EncodePem;
        decode_ = Product().DecodePem;
        ASSERT_NE(encode_, nullptr) << "EncodePEMBlock1 is exported by every edition";
        ASSERT_NE(decode_, nullptr) << "DecodePEMBlock1 is exported by every edition";
    }

    // Encodes into a guard-filled buffer of exactly the needed room, checking the guard.
    std::string Encode(const std::vector<std::uint8_t>& data) {
        // A null buffer with room 0 is a size query: NO_ROOM, with the need stored in `need`.
        std::uint32_t need = 0;
        EXPECT_EQ(encode_(data.data(), static_cast<std::uint32_t>(data.size()), nullptr, &need),
                  TESSERA_PEM_NO_ROOM);
        // The buffer holds need plus kSlack guard bytes, but the room passed is exactly the need.
        std::vector<char> text(need + kSlack, static_cast<char>(kGuard));
        std::uint32_t room = need;
        EXPECT_EQ(encode_(data.data(), static_cast<std::uint32_t>(data.size()), text.data(), &room),
                  TESSERA_OK);
        // On success the room holds the written length, which must equal the queried need.
        EXPECT_EQ(room, need);
        for (std::size_t i = need; i < text.size(); ++i) {
            EXPECT_EQ(static_cast<std::uint8_t>(text[i]), kGuard)
                << "written past the need at " << i;
        }
        // The export writes no terminator, so the string is cut at the need.
        return std::string(text.data(), need);
    }

    // Decodes with exactly the needed room; the bytes, or a result code other than 0.
    std::vector<std::uint8_t> Decode(const std::string& text, std::int32_t* result = nullptr) {
        std::uint32_t need = 0;
        const std::int32_t query =
            decode_(text.data(), static_cast<std::uint32_t>(text.size()), nullptr, &need);
        // Any answer other than NO_ROOM to the size query is an input error. It is handed back
        // through `result` with no bytes.
        if (query != TESSERA_PEM_NO_ROOM) {
            if (result != nullptr)
                *result = query;
            return {};
        }
        std::vector<std::uint8_t> data(need + kSlack, kGuard);
        std::uint32_t room = need;
        const std::int32_t r =
            decode_(text.data(), static_cast<std::uint32_t>(text.size()), data.data(), &room);
        if (result != nullptr)
            *result = r;
        EXPECT_EQ(r, TESSERA_OK) << text;
        EXPECT_EQ(room, need);
        for (std::size_t i = need; i < data.size(); ++i) {
            EXPECT_EQ(data[i], kGuard) << "written past the need at " << i << " for " << text;
        }
        data.resize(need);
        return data;
    }

    decltype(Api::EncodePem) encode_ = nullptr;
    decltype(Api::DecodePem) decode_ = nullptr;
};

std::vector<std::uint8_t> BytesOf(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// An independent straightforward encoder (RFC 4648, section 4).
std::string ReferenceEncode(const std::vector<std::uint8_t>& data) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each three bytes form 24 bits, read as four 6-bit indices, highest first.
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        for (int k = 3; k >= 0; --k)
            out += alphabet[(v >> (6 * k)) & 63];
    }
    // One leftover byte gives two characters and "==": 'f' (0x66) gives 0x66>>2 = 25 'Z' and
    // (0x66&3)<<4 = 32 'g', so "Zg==".
    if (data.size() - i == 1) {
        out += alphabet[data[i] >> 2];
        out += alphabet[(data[i] & 3) << 4];
        out += "==";
    } else if (data.size() - i == 2) {
        out += alphabet[data[i] >> 2];
        out += alphabet[((data[i] & 3) << 4) | (data[i + 1] >> 4)];
        out += alphabet[(data[i + 1] & 15) << 2];
        out += '=';
    }
    return out;
}

// The decoder exactly as its documented steps run, into a buffer big enough for every write
// the steps make; the export must give the same bytes below the needed length.
std::vector<std::uint8_t> StepwiseDecode(const std::string& text) {
    // Every character outside the alphabet, '=' included, maps to 0.
    auto d = [](char ch) -> std::uint32_t {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return 0;
    };
    const std::size_t n = text.size();
    // Three bytes per whole group of four, less 2 when the second-last character is '=' or else
    // less 1 when the last is. "YQ==" needs 1, "YWI=" needs 2, and "YQ==A" needs 3 − 2 = 1. The
    // text must have at least four characters.
    std::size_t need = 3 * (n / 4);
    if (text[n - 2] == '=') {
        need -= 2;
    } else if (text[n - 1] == '=') {
        need -= 1;
    }
    // Room for every write the steps make, even where they run past `need`.
    std::vector<std::uint8_t> out(3 * n + 3, 0);
    std::size_t at = 0;
    // Runs while p + 4 < n, so it never decodes the last four characters. When n is not a multiple
    // of four, the groups overlap that tail: for n = 5, one group at 0 and the tail at 1.
    for (std::size_t p = 0; p + 4 < n; p += 4) {  // first position below n - 4
        out[at++] = static_cast<std::uint8_t>(d(text[p]) << 2 | d(text[p + 1]) >> 4);
        out[at++] = static_cast<std::uint8_t>(d(text[p + 1]) << 4 | d(text[p + 2]) >> 2);
        out[at++] = static_cast<std::uint8_t>(d(text[p + 2]) << 6 | d(text[p + 3]));
    }
    // The tail is always the last four characters. Its bytes end at `need`, placed according to
    // '=' in its third and fourth places.
    const char* c = text.data() + n - 4;
    const auto b0 = static_cast<std::uint8_t>(d(c[0]) << 2 | d(c[1]) >> 4);
    const auto b1 = static_cast<std::uint8_t>(d(c[1]) << 4 | d(c[2]) >> 2);
    const auto b2 = static_cast<std::uint8_t>(d(c[2]) << 6 | d(c[3]));
    if (c[2] == '=') {
        out[need - 1] = b0;
    } else if (c[3] == '=') {
        out[need - 2] = b0;
        out[need - 1] = b1;
    } else {
        out[need - 3] = b0;
        out[need - 2] = b1;
        out[need - 1] = b2;
    }
    // Drops what the steps wrote at or past the need; the export must not write there.
    out.resize(need);
    return out;
}

TEST_F(Pem, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Encode(BytesOf(plain)), encoded);
        EXPECT_EQ(Decode(encoded), BytesOf(plain)) << encoded;
    }
    // The empty string of RFC 4648 is no input here.
    std::uint32_t length = 77;
    // A valid pointer with length 0 is still no input, and the stored length stays 77.
    const std::uint8_t none = 0;
    EXPECT_EQ(encode_(&none, 0, nullptr, &length), TESSERA_PEM_NO_INPUT);
    EXPECT_EQ(decode_("", 0, nullptr, &length), TESSERA_PEM_NO_INPUT);
    EXPECT_EQ(length, 77u);
}

TEST_F(Pem, ShortKnownTexts) {
    EXPECT_EQ(Encode(BytesOf("abc")), "YWJj");
    EXPECT_EQ(Encode({0x00}), "AA==");
    // Two bytes leave one '=', and 0x30 0x82 begins "MI".
    EXPECT_EQ(Encode({0x30, 0x82}), "MII=");
    EXPECT_EQ(Decode("YWJj"), (std::vector<std::uint8_t>{0x61, 0x62, 0x63}));
    EXPECT_EQ(Decode("YQ=="), (std::vector<std::uint8_t>{0x61}));
    EXPECT_EQ(Decode("YWI="), (std::vector<std::uint8_t>{0x61, 0x62}));
}

// All 256 byte values reach every alphabet index in both directions.
TEST_F(Pem, AllByteValues) {
    std::vector<std::uint8_t> data(256);
    for (int i = 0; i < 256; ++i)
        data[i] = static_cast<std::uint8_t>(i);
    const std::string text = Encode(data);
    EXPECT_EQ(text, ReferenceEncode(data));
    EXPECT_EQ(Decode(text), data);
}

TEST_F(Pem, RoundTripsOfEveryLengthUpTo300) {
    // A fixed seed makes every run test the same data.
    std::mt19937 rng(4648);
    for (std::size_t length = 1; length <= 300; ++length) {
        std::vector<std::uint8_t> data(length);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        const std::string text = Encode(data);
        // Four characters for every three bytes or part of three: 4 bytes give 8 characters.
        ASSERT_EQ(text.size(), 4 * ((length + 2) / 3)) << length;
        ASSERT_EQ(text, ReferenceEncode(data)) << length;
        ASSERT_EQ(Decode(text), data) << length;
    }
}

TEST_F(Pem, LargeRoundTrip) {
    std::mt19937 rng(1);
    // 2^20 + 1 = 1048577 bytes, which leaves 2 over a multiple of three, so the text ends in one
    // '='.
    std::vector<std::uint8_t> data(1 << 20 | 1);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    const std::string text = Encode(data);
    ASSERT_EQ(text, ReferenceEncode(data));
    ASSERT_EQ(Decode(text), data);
}

// Threads that start decoding together, the first decodes of the process among them when this
// test runs alone, each get the data back every time: the decoder writes nothing shared.
TEST_F(Pem, DecodesFromSeveralThreadsAtOnce) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> data(3001);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    const std::string text = ReferenceEncode(data);
    constexpr int kThreads = 4;
    // A spin barrier: each thread counts itself in and waits for the rest, so all threads start
    // decoding together.
    std::atomic<int> not_started{kThreads};
    // One counter per thread, so the threads share no written state; they are read only after the
    // joins.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            not_started.fetch_sub(1);
            while (not_started.load() > 0) {
            }
            std::vector<std::uint8_t> out(data.size());
            for (int round = 0; round < 50; ++round) {
                // 3001 bytes make 4004 characters ending in "==". The need, 3*1001 − 2 = 3001, is
                // exactly this room.
                std::uint32_t room = static_cast<std::uint32_t>(out.size());
                if (decode_(text.data(), static_cast<std::uint32_t>(text.size()), out.data(),
                            &room) != TESSERA_OK ||
                    out != data) {
                    ++wrong[t];
                }
                // Zeroing between rounds keeps a previous round's correct bytes from hiding a
                // decode that wrote nothing.
                out.assign(out.size(), 0);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST_F(Pem, SizeQueries) {
    const std::vector<std::uint8_t> data = BytesOf("hello, world");  // 12 bytes, 16 characters
    char text[32];
    std::memset(text, kGuard, sizeof text);
    std::uint32_t length = 0;
    // With room 0 and a real buffer, the call stores the need of 16 and writes nothing.
    EXPECT_EQ(encode_(data.data(), 12, text, &length), TESSERA_PEM_NO_ROOM);
    EXPECT_EQ(length, 16u);
    length = 15;
    // Room 15 is one short: still NO_ROOM, and the need 16 replaces it.
    EXPECT_EQ(encode_(data.data(), 12, text, &length), TESSERA_PEM_NO_ROOM);
    EXPECT_EQ(length, 16u);
    for (char c : text)
        ASSERT_EQ(static_cast<std::uint8_t>(c), kGuard) << "nothing written";
    // Reuses the 16 that the last failing call stored.
    EXPECT_EQ(encode_(data.data(), 12, text, &length), TESSERA_OK) << "the stored room suffices";
    EXPECT_EQ(std::string(text, 16), "aGVsbG8sIHdvcmxk");
    EXPECT_EQ(static_cast<std::uint8_t>(text[16]), kGuard) << "no terminator";

    std::uint8_t out[16];
    std::memset(out, kGuard, sizeof out);
    length = 0;
    // Decoding follows the same pattern: room 0 and then 11 fall short of the 12 needed.
    EXPECT_EQ(decode_("aGVsbG8sIHdvcmxk", 16, out, &length), TESSERA_PEM_NO_ROOM);
    EXPECT_EQ(length, 12u);
    length = 11;
    EXPECT_EQ(decode_("aGVsbG8sIHdvcmxk", 16, out, &length), TESSERA_PEM_NO_ROOM);
    EXPECT_EQ(length, 12u);
    for (std::uint8_t b : out)
        ASSERT_EQ(b, kGuard) << "nothing written";
    EXPECT_EQ(decode_("aGVsbG8sIHdvcmxk", 16, out, &length), TESSERA_OK);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(std::memcmp(out, "hello, world", 12), 0);
    EXPECT_EQ(out[12], kGuard);

    // A size query may pass no output buffer at all.
    length = 0;
    EXPECT_EQ(decode_("YQ==", 4, nullptr, &length), TESSERA_PEM_NO_ROOM);
    EXPECT_EQ(length, 1u);
}

TEST_F(Pem, ResultCodes) {
    const std::uint8_t data[3] = {1, 2, 3};
    char text[8];
    std::uint8_t out[8];
    std::uint32_t length = 99;

    // 1: no input; nothing stored.
    EXPECT_EQ(encode_(nullptr, 3, text, &length), TESSERA_PEM_NO_INPUT);
    EXPECT_EQ(encode_(data, 0, text, &length), TESSERA_PEM_NO_INPUT);
    EXPECT_EQ(decode_(nullptr, 4, out, &length), TESSERA_PEM_NO_INPUT);
    EXPECT_EQ(decode_("YWJj", 0, out, &length), TESSERA_PEM_NO_INPUT);
    // With everything null the missing input is reported first, not the missing length pointer.
    EXPECT_EQ(encode_(nullptr, 0, nullptr, nullptr), TESSERA_PEM_NO_INPUT);
    EXPECT_EQ(decode_(nullptr, 0, nullptr, nullptr), TESSERA_PEM_NO_INPUT);
    EXPECT_EQ(length, 99u);

    // 3: no length pointer, or no output buffer where the room claims space; never a crash.
    EXPECT_EQ(encode_(data, 3, text, nullptr), TESSERA_PEM_BAD_INPUT);
    EXPECT_EQ(decode_("YWJj", 4, out, nullptr), TESSERA_PEM_BAD_INPUT);
    length = 8;
    EXPECT_EQ(encode_(data, 3, nullptr, &length), TESSERA_PEM_BAD_INPUT);
    EXPECT_EQ(length, 4u) << "the need is stored before the buffer is looked at";
    length = 8;
    EXPECT_EQ(decode_("YWJj", 4, nullptr, &length), TESSERA_PEM_BAD_INPUT);
    EXPECT_EQ(length, 3u);

    // 3: a text of one to three characters; nothing stored, nothing written.
    for (const char* shorty : {"Y", "YW", "YWJ", "=", "==", "==="}) {
        std::memset(out, kGuard, sizeof out);
        length = 8;
        EXPECT_EQ(decode_(shorty, static_cast<std::uint32_t>(std::strlen(shorty)), out, &length),
                  TESSERA_PEM_BAD_INPUT)
            << shorty;
        EXPECT_EQ(length, 8u) << shorty;
        for (std::uint8_t b : out)
            ASSERT_EQ(b, kGuard) << shorty;
    }

    // 2 for an input whose text no 32-bit length can hold; the input is not read.
    length = 0xFFFFFFF0u;
    // 0xFFFFFFFF bytes need 4 * 1431655765 characters, over 5.7 billion, which is more than 32
    // bits hold. The need saturates at 0xFFFFFFFF. Only 3 bytes lie behind `data`, so the input
    // must not be read.
    EXPECT_EQ(encode_(data, 0xFFFFFFFFu, text, &length), TESSERA_PEM_NO_ROOM);
    EXPECT_EQ(length, 0xFFFFFFFFu);
}

TEST_F(Pem, DecoderSkipsNothingAndRejectsNothing) {
    // A line break decodes as value 0: no error, other bytes.
    const auto with_break = Decode("YWJj\nYWJjYWJj");
    const auto without = Decode("YWJjYWJjYWJj");
    EXPECT_EQ(without, BytesOf("abcabcabc"));
    EXPECT_NE(with_break, without);

    // Characters outside the alphabet, "=" inside and codes from 128 up all read as 0 ("A").
    EXPECT_EQ(Decode("Y-Jj"), Decode("YAJj"));
    EXPECT_EQ(Decode("Y=JjYWJj"), Decode("YAJjYWJj"));
    EXPECT_EQ(Decode("Y\x80Jj"), Decode("YAJj"));
    // Codes from 128 up keep their top bit: 0xBD in the second-last place is not taken as '='
    // padding.
    EXPECT_EQ(Decode("\xC1\xFF\xBDj"), Decode("AAAj")) << "0xC1 is not 'A' | 0x80";
    // A NUL inside a text of given length reads as 0, not as its end.
    EXPECT_EQ(Decode(std::string("Y\0Jj", 4)), Decode("YAJj"));
}

// Texts whose length is not a multiple of four, "=" anywhere, bytes >= 128: the export writes
// what the documented steps write below the needed length, and nothing at or beyond it.
TEST_F(Pem, OddTextsStayWithinTheNeededLength) {
    // Each text is a string of these five symbols: ordinary letters, '=', a line break and 0xFF.
    const char symbols[] = {'Y', '=', 'w', '\n', static_cast<char>(0xFF)};
    int checked = 0;
    for (std::size_t n = 4; n <= 9; ++n) {
        std::size_t combinations = 1;
        for (std::size_t i = 0; i < n; ++i)
            combinations *= n <= 7 ? 5 : 3;
        for (std::size_t k = 0; k < combinations; ++k) {
            std::string text(n, 'A');
            std::size_t rest = k;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t base = n <= 7 ? 5 : 3;
                // `k` is read as base-5 (or base-3) digits, one symbol per position.
                text[i] = symbols[rest % base];
                rest /= base;
            }
            std::int32_t result = -1;
            const auto decoded = Decode(text, &result);  // checks the guard bytes
            ASSERT_EQ(result, TESSERA_OK);
            ASSERT_EQ(decoded, StepwiseDecode(text)) << "text of length " << n;
            ++checked;
        }
    }
    EXPECT_GT(checked, 90000);

    // The case where the group step would run past the need: 5 characters, "==" before the
    // last.  Need 1; step 2 alone would write 3 bytes.
    std::uint8_t out[4] = {kGuard, kGuard, kGuard, kGuard};
    // The room is exactly the need of 1, and bytes 1 and 2 must keep their guard.
    std::uint32_t length = 1;
    ASSERT_EQ(decode_("YQ==A", 5, out, &length), TESSERA_OK);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(out[1], kGuard);
    EXPECT_EQ(out[2], kGuard);
}

// Longer texts of every length from 4 to 400, mixing the alphabet with "=", line breaks and
// codes from 128 up at random places, so that every path of the decoder meets them.
TEST_F(Pem, LongMixedTextsMatchTheStepwiseDecoder) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(1421);
    for (std::size_t n = 4; n <= 400; ++n) {
        for (unsigned variant = 0; variant < 8; ++variant) {
            std::string text(n, 'A');
            for (char& c : text) {
                const unsigned pick = rng() % 100;
                // Variant 0 uses only the alphabet; variant 7 draws about 21% of its characters
                // from the odd set.
                if (pick < 3 * variant) {
                    c = "=\n\x80\xFF\xC1-"[rng() % 6];
                } else {
                    c = alphabet[rng() % 64];
                }
            }
            // Odd variants end in '=', and variants 3 and 7 end in "==".
            if (variant % 2 == 1)
                text[n - 1] = '=';
            if (variant % 4 == 3)
                text[n - 2] = '=';
            std::int32_t result = -1;
            const auto decoded = Decode(text, &result);  // checks the guard bytes
            ASSERT_EQ(result, TESSERA_OK);
            ASSERT_EQ(decoded, StepwiseDecode(text)) << "length " << n << " variant " << variant;
        }
    }
}

// A real certificate made by the openssl command line, against `openssl base64 -A`.
TEST_F(Pem, AgreesWithOpensslOnACertificate) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir_template =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessera-pem-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, inside the string's own buffer.
    const char* dir = mkdtemp(dir_template.data());
    ASSERT_NE(dir, nullptr);
    const std::string d = dir;
    const std::string make = "openssl req -x509 -newkey rsa:1024 -nodes -keyout " + d +
                             "/key.pem -out " + d + "/cert.der -outform DER -subj /CN=x -days 1" +
                             " >/dev/null 2>&1";
    const std::string base64 =
        "openssl base64 -A -in " + d + "/cert.der -out " + d + "/cert.b64 2>/dev/null";
    // The base64 command runs only when the certificate was made.
    const bool made = std::system(make.c_str()) == 0 && std::system(base64.c_str()) == 0;
    std::ifstream der_file(d + "/cert.der", std::ios::binary);
    std::ifstream text_file(d + "/cert.b64", std::ios::binary);
    const std::vector<std::uint8_t> der((std::istreambuf_iterator<char>(der_file)), {});
    std::string expected((std::istreambuf_iterator<char>(text_file)), {});
    // The files are removed before the assertion, so a failing run leaves nothing behind.
    std::remove((d + "/key.pem").c_str());
    std::remove((d + "/cert.der").c_str());
    std::remove((d + "/cert.b64").c_str());
    rmdir(dir);
    ASSERT_TRUE(made) << "the openssl command line is needed for this test";
    // The command's output ends in a line break, which the export never writes.
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
        expected.pop_back();
    }
    // At over 300 bytes, the certificate exceeds the lengths the round trips above cover.
    ASSERT_GT(der.size(), 300u);
    ASSERT_EQ(der[0], 0x30) << "a DER SEQUENCE";

    EXPECT_EQ(Encode(der), expected);
    EXPECT_EQ(Decode(expected), der);
}

}  // namespace
}  // namespace tessera::test
