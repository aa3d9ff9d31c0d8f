// SoftWare_RSA_Publickey_Encrypt against openssl and libgcrypt, and its refusals.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <algorithm>

#include <random>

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

// Each refusal returns 0 and leaves the data as it was.
void ExpectRefused(Bytes data, const Bytes& exponent, const Bytes& modulus) {
    const Bytes before = data;
    EXPECT_EQ(Rsa(&data, exponent, modulus), 0);
    EXPECT_EQ(data, before);
}

TEST(SoftwareRsa, RefusesDataNotBelowTheModulus) {
    const Bytes modulus = UserModulus();
    ExpectRefused(modulus, kE3, modulus);
    Bytes above = modulus;
    above[127] += 1;  // the modulus is odd: no carry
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
    // A number given without its leading zero byte is the same number: the result, as long as
    // the modulus, is the same as for the 128-byte form.
    Bytes padded(128, 0x00);
    std::copy(data.begin(), data.begin() + 127, padded.begin() + 1);
    Bytes expected = padded;
    ASSERT_EQ(
        SoftWare_RSA_Publickey_Encrypt(expected.data(), kE3.data(), 3, modulus.data(), 128, 128),
        128);
    Bytes shorter = data;
    ASSERT_EQ(
        SoftWare_RSA_Publickey_Encrypt(shorter.data(), kE3.data(), 3, modulus.data(), 128, 127),
        128);
    EXPECT_EQ(shorter, expected);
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
