// SoftWare_RSA_Publickey_Encrypt against openssl and libgcrypt, and its refusals.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "client_support.h"

namespace tessera::client_test {
namespace {

const Bytes kE3 = {0x01, 0x00, 0x01};        // 65537 as the token edition gives it
const Bytes kE4 = {0x00, 0x01, 0x00, 0x01};  // 65537 as the issuing edition gives it

int32_t Rsa(Bytes* data, const Bytes& exponent, const Bytes& modulus) {
    return SoftWare_RSA_Publickey_Encrypt(
        data->data(), exponent.data(), static_cast<uint32_t>(exponent.size()), modulus.data(),
        static_cast<uint32_t>(modulus.size()), static_cast<uint32_t>(data->size()));
}

Bytes UserModulus() {
    const KeyResult key = PublicKey(TestPki().user.der.data());
    EXPECT_EQ(key.result, 0);
    return key.key;
}

// x ^ e mod m with libgcrypt, as modulus-length big-endian bytes.
Bytes GcryPowm(const Bytes& x, const Bytes& e, const Bytes& m) {
    static const bool ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
    EXPECT_TRUE(ready);
    gcry_mpi_t mx = nullptr;
    gcry_mpi_t me = nullptr;
    gcry_mpi_t mm = nullptr;
    EXPECT_EQ(gcry_mpi_scan(&mx, GCRYMPI_FMT_USG, x.data(), x.size(), nullptr), 0u);
    EXPECT_EQ(gcry_mpi_scan(&me, GCRYMPI_FMT_USG, e.data(), e.size(), nullptr), 0u);
    EXPECT_EQ(gcry_mpi_scan(&mm, GCRYMPI_FMT_USG, m.data(), m.size(), nullptr), 0u);
    gcry_mpi_t y = gcry_mpi_new(0);
    gcry_mpi_powm(y, mx, me, mm);
    Bytes out(m.size());
    size_t written = 0;
    EXPECT_EQ(gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &written, y), 0u);
    Bytes padded(m.size() - written, 0);
    padded.insert(padded.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written));
    for (gcry_mpi_t v : {mx, me, mm, y}) {
        gcry_mpi_release(v);
    }
    return padded;
}

TEST(SoftwareRsa, MatchesOpensslRawEncryption) {
    const Pki& pki = TestPki();
    Bytes block(128);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    block[0] = 0x00;
    block[1] = 0x02;
    WriteFile(pki.dir + "/block.bin", block);
    RunIn(pki.dir,
          TESSERA_OPENSSL " x509 -in user.pem -noout -pubkey > user.pub && " TESSERA_OPENSSL
                          " pkeyutl -encrypt -pubin -inkey user.pub "
                          "-pkeyopt rsa_padding_mode:none -in block.bin -out block.enc");
    const Bytes expected = ReadFile(pki.dir + "/block.enc");
    ASSERT_EQ(expected.size(), 128u);
    for (const Bytes* e : {&kE3, &kE4}) {
        Bytes data = block;
        EXPECT_EQ(Rsa(&data, *e, UserModulus()), 128);
        EXPECT_EQ(data, expected);
    }
}

// The product compares the result from its first byte on: leading zero bytes must be kept.
TEST(SoftwareRsa, KeepsLeadingZeroBytesOfTheResult) {
    const Pki& pki = TestPki();
    Bytes message(128, 0x00);
    for (size_t i = 5; i < message.size(); ++i) {
        message[i] = static_cast<uint8_t>(0xA0 + i);
    }
    WriteFile(pki.dir + "/zeros.bin", message);
    // The raw private-key operation, signature = message ^ d mod n (a raw decryption).
    RunIn(pki.dir, TESSERA_OPENSSL
          " pkeyutl -decrypt -inkey user.key "
          "-pkeyopt rsa_padding_mode:none -in zeros.bin -out zeros.sig");
    Bytes data = ReadFile(pki.dir + "/zeros.sig");
    ASSERT_LE(data.size(), 128u);
    data.insert(data.begin(), 128 - data.size(), 0x00);
    EXPECT_EQ(Rsa(&data, kE3, UserModulus()), 128);
    EXPECT_EQ(data, message);
}

TEST(SoftwareRsa, SmallResultsArePaddedToTheModulusLength) {
    const Bytes modulus = UserModulus();
    Bytes one(128, 0x00);
    one[127] = 0x01;
    Bytes data = one;
    EXPECT_EQ(Rsa(&data, kE3, modulus), 128);
    EXPECT_EQ(data, one);
    Bytes zero(128, 0x00);
    data = zero;
    EXPECT_EQ(Rsa(&data, kE3, modulus), 128);
    EXPECT_EQ(data, zero);
    // 1 mod 1 is 0; also with the exponent 0.
    Bytes tiny = {0x00};
    EXPECT_EQ(Rsa(&tiny, Bytes{0x00}, Bytes{0x01}), 1);
    EXPECT_EQ(tiny, Bytes{0x00});
}

TEST(SoftwareRsa, MatchesLibgcryptForManyLengths) {
    std::mt19937 random(20240229);
    // Random bytes; the first byte ORed with `high` and ANDed with `mask`, the last ORed with
    // `low` (written so for GCC's -Wstringop-overflow, which misjudges indexing into a fresh
    // vector here).
    auto bytes = [&](size_t n, uint8_t high = 0, uint8_t mask = 0xFF, uint8_t low = 0) {
        Bytes b;
        for (size_t i = 0; i < n; ++i) {
            uint8_t x = static_cast<uint8_t>(random());
            if (i == 0) {
                x = static_cast<uint8_t>((x | high) & mask);
            }
            if (i + 1 == n) {
                x |= low;
            }
            b.push_back(x);
        }
        return b;
    };
    for (size_t m_length : {1u, 2u, 3u, 17u, 64u, 127u, 128u, 129u, 256u, 511u, 512u}) {
        for (size_t e_length : {1u, 3u, 4u, 64u, 512u}) {
            SCOPED_TRACE(testing::Message() << m_length << " " << e_length);
            const Bytes modulus = bytes(m_length, 0x80, 0xFF, 0x01);
            Bytes data = bytes(m_length, 0x00, 0x7F);
            const Bytes exponent = bytes(e_length);
            const Bytes expected = GcryPowm(data, exponent, modulus);
            EXPECT_EQ(Rsa(&data, exponent, modulus), static_cast<int32_t>(m_length));
            EXPECT_EQ(data, expected);
        }
    }
}

TEST(SoftwareRsa, LongerDataBufferKeepsItsTail) {
    const Bytes modulus = UserModulus();
    Bytes data(200, 0x5A);
    std::fill(data.begin(), data.begin() + 72, 0x00);  // value below the modulus
    const Bytes value(data.begin(), data.end());
    const Bytes expected = GcryPowm(value, kE3, modulus);
    EXPECT_EQ(Rsa(&data, kE3, modulus), 128);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 128), expected);
    EXPECT_EQ(Bytes(data.begin() + 128, data.end()), Bytes(72, 0x5A));
}

TEST(SoftwareRsa, MaximumLengthsAreAccepted) {
    Bytes modulus(512, 0xFF);
    Bytes data(512, 0x11);
    const Bytes exponent(512, 0x03);
    const Bytes expected = GcryPowm(data, exponent, modulus);
    EXPECT_EQ(Rsa(&data, exponent, modulus), 512);
    EXPECT_EQ(data, expected);
}

// The data buffer against the modulus, each call on a heap buffer of exactly data_length bytes
// so that AddressSanitizer sees a write past it: the result replaces the first modulus_length
// bytes of a buffer at least that long, and the rest is left as it was.
TEST(SoftwareRsa, ResultReplacesTheStartOfTheDataBuffer) {
    struct Case {
        std::string name;
        Bytes data;  // the whole buffer: data_length is its size
        Bytes exponent;
        Bytes modulus;
        int32_t written;
        Bytes after;  // the whole buffer after the call; a refusal leaves data as it was
    };
    // By hand: 257 = 0x0101; 2^3 = 8; 256 = -1 mod 257, cubed -1 again.
    const Bytes m = {0x01, 0x01};
    const Bytes e = {0x03};
    const Bytes zero = {0x00, 0x00};
    std::vector<Case> cases = {
        {"exact, 2", {0x00, 0x02}, e, m, 2, {0x00, 0x08}},
        {"exact, 256", {0x01, 0x00}, e, m, 2, {0x01, 0x00}},
        {"longer, 2", {0x00, 0x00, 0x00, 0x02}, e, m, 2, {0x00, 0x08, 0x00, 0x02}},
        {"longer, 256", {0x00, 0x00, 0x01, 0x00}, e, m, 2, {0x01, 0x00, 0x01, 0x00}},
        {"shorter, 2", {0x02}, e, m, 0, {}},
        {"exact, 257", {0x01, 0x01}, e, m, 0, {}},
        {"longer, 257", {0x00, 0x00, 0x01, 0x01}, e, m, 0, {}},
        {"longer, 65792", {0x00, 0x01, 0x01, 0x00}, e, m, 0, {}},
        {"zero modulus, exact", {0x00, 0x02}, e, zero, 0, {}},
        {"zero modulus, longer", {0x00, 0x00, 0x00, 0x02}, e, zero, 0, {}},
    };
    // A 1024-bit modulus; the expected results from libgcrypt.
    const Bytes modulus = UserModulus();
    ASSERT_EQ(modulus.size(), 128u);
    Bytes value(128);
    for (size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<uint8_t>(0x5A ^ (i * 13));
    }
    value[0] = 0x00;  // below the modulus
    const Bytes result = GcryPowm(value, kE3, modulus);
    for (size_t length : {1u, 16u, 127u}) {
        const Bytes shorter(value.end() - static_cast<std::ptrdiff_t>(length), value.end());
        cases.push_back({"shorter: " + std::to_string(length), shorter, kE3, modulus, 0, {}});
    }
    cases.push_back({"exact: 128", value, kE3, modulus, 128, result});
    for (size_t length : {129u, 200u, 512u}) {
        Bytes longer(length - value.size(), 0x00);
        longer.insert(longer.end(), value.begin(), value.end());
        Bytes after = result;
        after.insert(after.end(), longer.begin() + 128, longer.end());
        cases.push_back({"longer: " + std::to_string(length), longer, kE3, modulus, 128, after});
    }
    Bytes not_below(129, 0x00);
    std::copy(modulus.begin(), modulus.end(), not_below.begin() + 1);
    cases.push_back({"longer, equal to the modulus: 129", not_below, kE3, modulus, 0, {}});
    not_below[0] = 0x01;
    cases.push_back({"longer, above the modulus: 129", not_below, kE3, modulus, 0, {}});
    cases.push_back({"zero modulus: 128", value, kE3, Bytes(128, 0x00), 0, {}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t length = c.data.size();
        auto buffer = std::make_unique<uint8_t[]>(length);
        std::copy(c.data.begin(), c.data.end(), buffer.get());
        EXPECT_EQ(SoftWare_RSA_Publickey_Encrypt(
                      buffer.get(), c.exponent.data(), static_cast<uint32_t>(c.exponent.size()),
                      c.modulus.data(), static_cast<uint32_t>(c.modulus.size()),
                      static_cast<uint32_t>(length)),
                  c.written);
        EXPECT_EQ(Bytes(buffer.get(), buffer.get() + length), c.written == 0 ? c.data : c.after);
    }
}

// Each refusal returns 0 and leaves the data as it was.
void ExpectRefused(Bytes data, const Bytes& exponent, const Bytes& modulus) {
    const Bytes before = data;
    EXPECT_EQ(Rsa(&data, exponent, modulus), 0);
    EXPECT_EQ(data, before);
}

TEST(SoftwareRsa, RefusesDataNotBelowTheModulus) {
    const Bytes modulus = UserModulus();
    ExpectRefused(modulus, kE3, modulus);
    // The modulus plus one, carried: the test key is new on every run, and its last byte can be
    // 0xFF.
    Bytes above = modulus;
    for (size_t i = above.size(); i-- > 0;) {
        if (++above[i] != 0) {
            break;
        }
    }
    ExpectRefused(above, kE3, modulus);
    ExpectRefused(Bytes(128, 0xFF), kE3, modulus);
    Bytes longer(129, 0x00);
    longer[0] = 0x01;  // 2^1024, longer than the modulus
    ExpectRefused(longer, kE3, modulus);
}

TEST(SoftwareRsa, RefusesBadLengths) {
    const Bytes modulus = UserModulus();
    const Bytes data(128, 0x01);
    Bytes d = data;
    auto call = [&](uint32_t e_length, uint32_t m_length, uint32_t d_length) {
        d = data;
        const int32_t written = SoftWare_RSA_Publickey_Encrypt(d.data(), kE3.data(), e_length,
                                                               modulus.data(), m_length, d_length);
        EXPECT_EQ(d, data);
        return written;
    };
    EXPECT_EQ(call(0, 128, 128), 0);
    EXPECT_EQ(call(3, 0, 128), 0);
    EXPECT_EQ(call(3, 128, 0), 0);
    EXPECT_EQ(call(3, 128, 127), 0);  // the result would not fit over the data
    const Bytes big(513, 0x01);
    Bytes big_data(513, 0x00);
    EXPECT_EQ(
        SoftWare_RSA_Publickey_Encrypt(big_data.data(), big.data(), 513, modulus.data(), 128, 128),
        0);
    EXPECT_EQ(SoftWare_RSA_Publickey_Encrypt(big_data.data(), kE3.data(), 3, big.data(), 513, 513),
              0);
    EXPECT_EQ(
        SoftWare_RSA_Publickey_Encrypt(big_data.data(), kE3.data(), 3, modulus.data(), 128, 513),
        0);
    EXPECT_EQ(big_data, Bytes(513, 0x00));
}

TEST(SoftwareRsa, RefusesNullPointersAndAZeroModulus) {
    const Bytes modulus = UserModulus();
    Bytes data(128, 0x01);
    EXPECT_EQ(SoftWare_RSA_Publickey_Encrypt(nullptr, kE3.data(), 3, modulus.data(), 128, 128), 0);
    EXPECT_EQ(SoftWare_RSA_Publickey_Encrypt(data.data(), nullptr, 3, modulus.data(), 128, 128), 0);
    EXPECT_EQ(SoftWare_RSA_Publickey_Encrypt(data.data(), kE3.data(), 3, nullptr, 128, 128), 0);
    ExpectRefused(Bytes(128, 0x00), kE3, Bytes(128, 0x00));
}

}  // namespace
}  // namespace tessera::client_test
