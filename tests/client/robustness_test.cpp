// Bad input never crashes: truncation at every length, flipped bytes, garbage.  Run under the
// sanitizer build as well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>

#include "client_support.h"
#include "der.h"

// LeakSanitizer's interface, when the tests are built with AddressSanitizer (GCC and clang
// announce it differently).
#if defined(__SANITIZE_ADDRESS__)
#define TESSERA_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSERA_TEST_LSAN 1
#endif
#endif
#ifdef TESSERA_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace tessera::client_test {
namespace {

// Captures what is written to file descriptor 2 while it lives.  libksba reports some malformed
// input on stderr; the library checks structure first so that bad input stays quiet (the
// product logs nothing).
class StderrCapture {
  public:
    StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) {
        std::fflush(stderr);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() { Restore(); }
    std::string Restore() {
        std::string text;
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
            std::rewind(file_);
            char buffer[4096];
            size_t got = 0;
            while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
                text.append(buffer, got);
            }
            std::fclose(file_);
        }
        return text;
    }

  private:
    std::FILE* file_;
    int saved_;
};

// Every item and the public key of der[0, length) in an exactly sized heap copy; returns how
// many items succeeded.  GetUsrPubKey gets a buffer padded beyond the largest extent it accepts,
// since it takes the length from the certificate's own header.
int TryEverything(const uint8_t* bytes, size_t length) {
    auto exact = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    std::copy(bytes, bytes + length, exact.get());
    int successes = 0;
    for (int32_t item : kItems) {
        const ItemResult value = CertItem(exact.get(), static_cast<uint32_t>(length), item);
        if (value.result == 0) {
            EXPECT_LE(value.value.size(), size_t{TESSERA_CLIENT_VALUE_ROOM});
            ++successes;
        }
    }
    Bytes padded(bytes, bytes + length);
    padded.resize(65536 + 8, 0x00);
    const KeyResult key = PublicKey(padded.data());
    if (key.result == 0) {
        EXPECT_LE(key.key.size(), 2000u);
    }
    return successes;
}

TEST(Robustness, TruncationAtEveryLengthFails) {
    const Pki& pki = TestPki();
    StderrCapture capture;
    for (const Certificate* cert : {&pki.ca, &pki.user, &pki.long_end, &pki.ec}) {
        SCOPED_TRACE(cert->name);
        for (size_t length = 1; length < cert->der.size(); ++length) {
            ASSERT_EQ(TryEverything(cert->der.data(), length), 0) << length;
        }
        EXPECT_EQ(TryEverything(cert->der.data(), cert->der.size()), 7);
    }
    EXPECT_EQ(capture.Restore(), "");
}

TEST(Robustness, FlippedBytesNeverCrash) {
    const Pki& pki = TestPki();
    StderrCapture capture;
    for (const Certificate* cert : {&pki.ca, &pki.user, &pki.ec}) {
        SCOPED_TRACE(cert->name);
        for (size_t at = 0; at < cert->der.size(); ++at) {
            for (uint8_t mask : {0x01, 0x80, 0xFF}) {
                Bytes changed = cert->der;
                changed[at] ^= mask;
                TryEverything(changed.data(), changed.size());
            }
        }
    }
    EXPECT_EQ(capture.Restore(), "") << "nothing is written to stderr";
}

TEST(Robustness, GarbageFails) {
    StderrCapture capture;
    std::mt19937 random(4711);
    for (int round = 0; round < 2000; ++round) {
        Bytes garbage(1 + random() % 700);
        for (uint8_t& b : garbage) {
            b = static_cast<uint8_t>(random());
        }
        if (round % 2 == 0 && garbage.size() >= 4) {  // a plausible outer header
            garbage[0] = 0x30;
            garbage[1] = 0x82;
            garbage[2] = static_cast<uint8_t>((garbage.size() - 4) >> 8);
            garbage[3] = static_cast<uint8_t>(garbage.size() - 4);
        }
        EXPECT_EQ(TryEverything(garbage.data(), garbage.size()), 0) << round;
    }
    EXPECT_EQ(capture.Restore(), "");
}

TEST(Robustness, CertificateWithinGarbageLengths) {
    // The certificate's own bytes, with its outer header claiming the whole buffer and a tail
    // of garbage inside the outer SEQUENCE.
    Bytes der = TestPki().user.der;
    der.insert(der.end(), 50, 0x42);
    const size_t content = der.size() - 4;
    der[2] = static_cast<uint8_t>(content >> 8);
    der[3] = static_cast<uint8_t>(content);
    TryEverything(der.data(), der.size());
}

// Certificates that are well-formed but for an element with the universal tag 0, the
// end-of-contents marker, which DER never holds.  libksba's decoder takes such a marker as the
// end of an indefinite-length element and decides from the bytes after it whether to reject the
// certificate; when it rejects one, parts of its parse tree stay allocated even after
// ksba_cert_release (some 6 KB a call).  Each is refused, many times over, without a leak.
TEST(Robustness, EndOfContentsMarkersAreRefusedWithoutLeaking) {
    const Pki& pki = TestPki();
    struct Case {
        const char* name;
        Bytes der;
    };
    std::vector<Case> cases;
    {
        // The authorityKeyIdentifier's value 04 18 30 16 80 14 FF .. becomes 04 00 00 00 00 14
        // FF ..: an empty OCTET STRING, a marker and an element of tag 0 and length 20.
        Bytes der = pki.key_ids.der;
        const Bytes oid = {0x06, 0x03, 0x55, 0x1D, 0x23};
        const auto at = std::search(der.begin(), der.end(), oid.begin(), oid.end());
        ASSERT_NE(at, der.end());
        const auto value = at + static_cast<std::ptrdiff_t>(oid.size());
        ASSERT_GE(std::distance(value, der.end()), 26);
        ASSERT_EQ(Bytes(value, value + 6), (Bytes{0x04, 0x18, 0x30, 0x16, 0x80, 0x14}));
        std::fill(value + 1, value + 5, uint8_t{0x00});
        cases.push_back({"emptied authority key identifier", der});
    }
    {
        // The subjectPublicKey BIT STRING's tag becomes 0.
        Bytes der = pki.user.der;
        client::TbsFields fields;
        ASSERT_TRUE(client::ReadTbsFields(der.data(), der.size(), &fields));
        client::DerElement algorithm;
        ASSERT_TRUE(client::ReadDerElement(fields.public_key.content, fields.public_key.length,
                                           &algorithm));
        const size_t bits = static_cast<size_t>(algorithm.content + algorithm.length - der.data());
        ASSERT_EQ(der[bits], 0x03);
        der[bits] = 0x00;
        cases.push_back({"public key tagged 0", der});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes padded = c.der;
        padded.resize(65536 + 8, 0x00);
        for (int round = 0; round < 1000; ++round) {
            for (int32_t item : kItems) {
                ASSERT_EQ(CertItem(c.der, item).result, client::kBadCertificate) << item;
            }
            ASSERT_EQ(PublicKey(padded.data()).result, client::kBadCertificate);
        }
    }
#ifdef TESSERA_TEST_LSAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "see LeakSanitizer's report above";
#endif
}

}  // namespace
}  // namespace tessera::client_test
