// The certificate from the card, the public key of a certificate, certificate fields and the
// check against the CA certificate file.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 at -O3 flags the out-of-line copy constructor of std::vector<unsigned char> as a
// memmove to a null destination (-Wnonnull); the vector's own code guards that case.
#pragma GCC diagnostic ignored "-Wnonnull"
#endif
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "pki.h"
#include "product.h"

namespace tessera::test {
namespace {

const Bytes kAppPin = Hex("0020008A083539313733303436");

class CardCertificate : public ::testing::Test {
  protected:
    void SetUp() override { handle_ = OpenSession(); }
    const Api& api_ = Product();
    const Scripted& reader_ = Reader();
    int32_t handle_ = 0;
};

TEST_F(CardCertificate, ReadsUntilTheCardTellsTheExactRest) {
    const Bytes cert = RandomBytes(1000);
    reader_.Answer(0x9000);  // application PIN
    reader_.Answer(0x6110);  // SELECT 1007 answered 61xx: success
    for (size_t at = 0; at < 896; at += 128) {
        reader_.Answer(0x9000, Bytes(cert.begin() + at, cert.begin() + at + 128));
    }
    reader_.Answer(0x6C68);
    reader_.Answer(0x9000, Bytes(cert.begin() + 896, cert.end()));
    Bytes out(2048, 0);
    uint32_t length = 0;
    ASSERT_EQ(api_.GetSignCert1(handle_, out.data(), &length), 0);
    ASSERT_EQ(length, 1000u);
    EXPECT_EQ(ToHex(out.data(), 1000), ToHex(cert));
    const auto commands = reader_.Commands();
    ASSERT_EQ(commands.size(), 11u);
    EXPECT_EQ(ToHex(commands[0]), ToHex(kAppPin));
    EXPECT_EQ(ToHex(commands[1]), "00A40000021007");
    for (size_t i = 0; i < 8; ++i) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "00B0%04X80", static_cast<unsigned>(i * 128));
        EXPECT_EQ(ToHex(commands[2 + i]), expected);
    }
    EXPECT_EQ(ToHex(commands[10]), "00B0038068");
}

TEST_F(CardCertificate, EndOfFileByEdition) {
    // 6C00 right past the end: the token edition stops, the issuing edition reads again with
    // Le 00 and needs 9000.
    const bool token = EditionUnderTest() == Edition::kToken;
    const struct {
        uint32_t after_6c00;
        int32_t issuing;
    } cases[] = {{0x9000, 0}, {0x6B00, 490}};
    for (const auto& c : cases) {
        reader_.Clear();
        reader_.Answer(0x9000);
        reader_.Answer(0x9000);
        reader_.Answer(0x9000, Bytes(128, 0x30));
        reader_.Answer(0x6C00);
        reader_.Answer(c.after_6c00);
        Bytes out(2048);
        uint32_t length = 7;
        EXPECT_EQ(api_.GetSignCert1(handle_, out.data(), &length), token ? 0 : c.issuing);
        EXPECT_EQ(length, token || c.issuing == 0 ? 128u : 7u);
        EXPECT_EQ(reader_.Commands().size(), token ? 4u : 5u);
        if (!token) {
            EXPECT_EQ(ToHex(reader_.Commands()[4]), "00B0008000");
        }
    }
}

TEST_F(CardCertificate, Failures) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, Bytes>> answers;
        int32_t expected;
    };
    std::vector<std::pair<uint32_t, Bytes>> overlong{{0x9000, {}}, {0x9000, {}}};
    for (int i = 0; i < 17; ++i)
        overlong.emplace_back(0x9000, Bytes(128, 1));
    const Case cases[] = {
        {"app PIN warns", {{0x6200, {}}}, 1},
        {"app PIN refused", {{0x6982, {}}}, 2},
        {"select refused", {{0x9000, {}}, {0x6A82, {}}}, 400},
        {"read refused", {{0x9000, {}}, {0x9000, {}}, {0x6982, {}}}, 490},
        {"repeated read refused", {{0x9000, {}}, {0x9000, {}}, {0x6C10, {}}, {0x6B00, {}}}, 490},
        // The card said 16 bytes remain; fewer arrive, so the certificate is not whole.
        {"repeated read short",
         {{0x9000, {}}, {0x9000, {}}, {0x6C10, {}}, {0x9000, Bytes(15, 1)}},
         490},
        {"repeated read empty", {{0x9000, {}}, {0x9000, {}}, {0x6C10, {}}, {0x9000, {}}}, 490},
        // The file holds 2048 bytes; a card that offers more would overrun the caller.
        {"more than the file holds", overlong, 490},
        // 9000 without data would repeat the same read for ever.
        {"9000 without data", {{0x9000, {}}, {0x9000, {}}, {0x9000, {}}}, 490},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader_.Clear();
        for (const auto& [sw, data] : c.answers)
            reader_.Answer(sw, data);
        Bytes out(2048);
        uint32_t length = 7;
        EXPECT_EQ(api_.GetSignCert1(handle_, out.data(), &length), c.expected);
        EXPECT_EQ(length, 7u);
        EXPECT_EQ(reader_.Pending(), 0u) << "no command after the failing one";
    }
}

class CertificateChecks : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const TestPki& pki = TestPki::Get();
        system_dir_ = CaFileDirectory();
        WriteFile(system_dir_ + "/casign.cer", pki.ca_der);
        valid_ = new Bytes(pki.Issue("valid", "200101000000Z", "400101120000Z"));
        old_ = new Bytes(pki.Issue("old", "990101000000Z", "491231235959Z"));
        late_ = new Bytes(pki.Issue("late", "20200101000000Z", "20550101000000Z"));
    }
    static int32_t Check(const Bytes& cert, const char* time) {
        return Product().CertVerified1(0, static_cast<uint32_t>(cert.size()), cert.data(), time);
    }
    static std::string system_dir_;
    static Bytes* valid_;
    static Bytes* old_;
    static Bytes* late_;
};
std::string CertificateChecks::system_dir_;
Bytes* CertificateChecks::valid_ = nullptr;
Bytes* CertificateChecks::old_ = nullptr;
Bytes* CertificateChecks::late_ = nullptr;

TEST_F(CertificateChecks, ValidityVerdicts) {
    const struct {
        const char* time;
        int32_t expected;
    } cases[] = {
        {"20260101000000", 0}, {"20200101000000", 0},  // the start itself is inside
        {"20400101120000", 0},                         // and so is the end
        {"20191231235959", 2}, {"20200101", 2},        // a date-only prefix is the smaller
        {"20400101120001", 3}, {"21000101000000", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Check(*valid_, c.time), c.expected) << c.time;
    }
    EXPECT_EQ(Check(*valid_, nullptr), 0) << "now, local time";
    EXPECT_EQ(Check(*valid_, ""), 0);
}

TEST_F(CertificateChecks, TwoDigitYearsFollowTheFiftyYearRule) {
    // 990101000000Z is 1999: the certificate was valid in 2000 and is valid now.
    EXPECT_EQ(Check(*old_, "20000101000000"), 0);
    EXPECT_EQ(Check(*old_, "19981231235959"), 2);
    EXPECT_EQ(Check(*old_, "20491231235959"), 0);
    EXPECT_EQ(Check(*old_, "20500101000000"), 3);
    // Four-digit years come as they are.
    EXPECT_EQ(Check(*late_, "20540101000000"), 0);
    EXPECT_EQ(Check(*late_, "20550101000001"), 3);
}

TEST_F(CertificateChecks, BadSignatureAndBrokenInput) {
    Bytes tampered = *valid_;
    tampered[tampered.size() - 5] ^= 0x01;  // inside the signature value
    EXPECT_EQ(Check(tampered, "20260101000000"), 1);
    EXPECT_EQ(Check(tampered, "21000101000000"), 1) << "a bad signature wins over expiry";
    Bytes body = *valid_;
    body[40] ^= 0x01;  // inside the signed part
    EXPECT_EQ(Check(body, "20260101000000"), 1);

    EXPECT_EQ(Check(Bytes{0x31, 0x00}, "20260101000000"), 4);
    EXPECT_EQ(Product().CertVerified1(0, 0, valid_->data(), "20260101000000"), 4);
    EXPECT_EQ(Product().CertVerified1(0, 10, nullptr, "20260101000000"), 4);
    // Every truncation gives a verdict, never a read past what the caller gave.
    for (size_t n = 1; n < valid_->size(); n += 7) {
        Bytes cut(valid_->begin(), valid_->begin() + static_cast<long>(n));
        EXPECT_NE(Check(cut, "20260101000000"), 0) << n;
    }
}

// DER length field of `n` content bytes.
Bytes DerLength(size_t n) {
    if (n < 0x80)
        return {static_cast<uint8_t>(n)};
    if (n < 0x100)
        return {0x81, static_cast<uint8_t>(n)};
    return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// Total size of the DER element at `at` (short form or 81/82 long forms).
size_t DerElementSize(const Bytes& der, size_t at) {
    const uint8_t first = der[at + 1];
    if (first < 0x80)
        return 2 + first;
    if (first == 0x81)
        return 3 + der[at + 2];
    return 4 + (size_t{der[at + 2]} << 8 | der[at + 3]);
}

// The certificate's TBS part and signature algorithm, with `signature_value` as its signature
// BIT STRING content (behind the unused-bits octet).
Bytes WithSignatureValue(const Bytes& cert, const Bytes& signature_value) {
    const size_t tbs_at = cert[1] < 0x80 ? 2 : 2 + (cert[1] & 0x7F);
    const size_t tbs_size = DerElementSize(cert, tbs_at);
    const size_t algorithm_size = DerElementSize(cert, tbs_at + tbs_size);
    Bytes body(cert.begin() + static_cast<long>(tbs_at),
               cert.begin() + static_cast<long>(tbs_at + tbs_size + algorithm_size));
    body.push_back(0x03);
    const Bytes bit_string_length = DerLength(signature_value.size() + 1);
    body.insert(body.end(), bit_string_length.begin(), bit_string_length.end());
    body.push_back(0x00);
    body.insert(body.end(), signature_value.begin(), signature_value.end());
    Bytes out{0x30};
    const Bytes outer_length = DerLength(body.size());
    out.insert(out.end(), outer_length.begin(), outer_length.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST_F(CertificateChecks, ForgedSignatureValuesAreBadSignatures) {
    const Bytes& cert = *valid_;
    const size_t tbs_at = cert[1] < 0x80 ? 2 : 2 + (cert[1] & 0x7F);
    const Bytes tbs(cert.begin() + static_cast<long>(tbs_at),
                    cert.begin() + static_cast<long>(tbs_at + DerElementSize(cert, tbs_at)));
    const Bytes block = SignatureBlock(Sha1(tbs));
    // The rebuilt certificate with its own signature still verifies: the forgeries below
    // fail for their signature alone.
    const Bytes signature(cert.end() - 128, cert.end());
    ASSERT_EQ(Check(WithSignatureValue(cert, signature), "20260101000000"), 0);
    const Bytes tails[] = {{0x00, 0x00}, {0x00}, {0xFF, 0xFF, 0xFF}};
    for (const Bytes& tail : tails) {
        Bytes forged = block;
        forged.insert(forged.end(), tail.begin(), tail.end());
        EXPECT_NE(Check(WithSignatureValue(cert, forged), "20260101000000"), 0)
            << "block followed by " << ToHex(tail);
    }
    EXPECT_NE(Check(WithSignatureValue(cert, block), "20260101000000"), 0) << "the block alone";
}

// The certificate's times are UTC; so is the default comparison time, wherever the machine's
// local time zone lies.
TEST_F(CertificateChecks, DefaultTimeIsUtcInEveryZone) {
    const std::time_t now = std::time(nullptr);
    auto utc = [](std::time_t t) {
        std::tm tm{};
#if defined(_WIN32)
        gmtime_s(&tm, &t);
#else
        gmtime_r(&t, &tm);
#endif
        char text[16];
        std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &tm);
        return std::string(text);
    };
    // Valid from a minute ago for an hour, and expired a minute ago after an hour.
    const Bytes fresh = TestPki::Get().Issue("fresh", utc(now - 60), utc(now + 3600));
    const Bytes expired = TestPki::Get().Issue("expired", utc(now - 3600), utc(now - 60));
    EXPECT_EQ(Check(fresh, nullptr), 0);
    EXPECT_EQ(Check(expired, nullptr), 3);
#if !defined(_WIN32)
    const char* saved = std::getenv("TZ");
    const std::string saved_tz = saved != nullptr ? saved : "";
    for (const char* zone : {"WEST+08", "EAST-09", "UTC0", "PST8PDT"}) {
        SCOPED_TRACE(zone);
        ::setenv("TZ", zone, 1);
        ::tzset();
        EXPECT_EQ(Check(fresh, nullptr), 0);
        EXPECT_EQ(Check(fresh, ""), 0);
        EXPECT_EQ(Check(expired, nullptr), 3);
    }
    if (saved != nullptr)
        ::setenv("TZ", saved_tz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
#endif
    // A time the caller gives is used as given, in no zone.
    EXPECT_EQ(Check(fresh, utc(now + 7200).substr(0, 12).insert(0, "20").c_str()), 3);
}

TEST_F(CertificateChecks, CaFileProblems) {
    const std::string ca = system_dir_ + "/casign.cer";
    // PEM text where DER is expected.
    WriteFile(ca, ReadFile(TestPki::Get().ca_pem_path));
    EXPECT_EQ(Check(*valid_, "20260101000000"), 4);
    // A CA file cut short: its length fields point past what was read.
    Bytes cut = TestPki::Get().ca_der;
    cut.resize(cut.size() / 2);
    WriteFile(ca, cut);
    EXPECT_EQ(Check(*valid_, "20260101000000"), 4);
    // No CA file at all, whatever the certificate.
    std::remove(ca.c_str());
    EXPECT_EQ(Check(*valid_, "20260101000000"), 320);
    EXPECT_EQ(Check(Bytes{0}, nullptr), 320);
    WriteFile(ca, TestPki::Get().ca_der);
    EXPECT_EQ(Check(*valid_, "20260101000000"), 0);
}

TEST_F(CertificateChecks, PublicKeyOfACertificate) {
    const RsaKey key;
    const Bytes cert = TestPki::Get().IssueForKey("card", key.SubjectPublicKeyInfo());
    Bytes out(2000, 0);
    uint32_t length = 2000;
    ASSERT_EQ(Product().UsrPubKey1(cert.data(), out.data(), &length), 0);
    if (EditionUnderTest() == Edition::kIssuing) {
        ASSERT_EQ(length, 140u);
        EXPECT_EQ(ToHex(out.data(), length), ToHex(key.DerPublicKey()));
    } else {
        ASSERT_EQ(length, 128u);
        EXPECT_EQ(ToHex(out.data(), length), ToHex(key.Modulus()));
    }
}

TEST(IssuingOnlyPublicKey, OuterLengthForms) {
    const Bytes& ca = TestPki::Get().ca_der;
    Bytes out(2000);
    uint32_t length = 2000;
    ASSERT_EQ(Product().UsrPubKey1(ca.data(), out.data(), &length), 0);
    // Only the 30 81 and 30 82 forms are taken, and no more than 3000 bytes.
    const Bytes cases[] = {Hex("30 7F 00 00"), Hex("30 83 00 00 10"), Hex("31 82 01 00"),
                           Hex("30 82 0B B9")};
    for (const Bytes& head : cases) {
        Bytes cert = ca;
        std::copy(head.begin(), head.end(), cert.begin());
        length = 2000;
        EXPECT_EQ(Product().UsrPubKey1(cert.data(), out.data(), &length), 340) << ToHex(head);
        EXPECT_EQ(length, 2000u);
    }
    length = 139;
    EXPECT_EQ(Product().UsrPubKey1(ca.data(), out.data(), &length), 340) << "no room for the key";
}

TEST_F(CertificateChecks, FieldsThroughTheBaseLibrary) {
    uint8_t value[256];
    uint32_t length = 0;
    int32_t reserved = 0;
    ASSERT_EQ(Product().CertInfo1(static_cast<uint32_t>(valid_->size()), valid_->data(), 1,
                                  &reserved, &length, value),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), length), "valid");
    ASSERT_EQ(Product().CertInfo1(static_cast<uint32_t>(valid_->size()), valid_->data(), 22,
                                  &reserved, &length, value),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), length), "400101120000");
}

}  // namespace
}  // namespace tessera::test
