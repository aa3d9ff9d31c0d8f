// The module's certificate reading against certificates openssl makes, whole, cut short at
// every length and with every length byte changed: fields are found exactly, anything broken
// is refused, and nothing is read outside the certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "der.h"

namespace tessera::pkcs11 {
namespace {

std::string Run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

struct Made {
    Bytes der;
    std::string modulus_hex;
};

// A self-signed certificate with the given subject, by openssl.
Made MakeCertificate(const std::string& subject, const std::string& key = "rsa:1024") {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/tessera-der-XXXXXX";
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    Run("cd " + dir + " && openssl req -x509 -newkey " + key + " -nodes -days 30 -subj '" +
        subject + "' -utf8 -keyout k.pem -outform DER -out c.der 2>/dev/null");
    std::ifstream in(dir + "/c.der", std::ios::binary);
    Made made;
    made.der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (key.rfind("rsa", 0) == 0) {
        made.modulus_hex = Run("openssl x509 -inform DER -in " + dir + "/c.der -noout -modulus");
        made.modulus_hex = made.modulus_hex.substr(made.modulus_hex.find('=') + 1);
        made.modulus_hex.erase(made.modulus_hex.find_last_not_of("\n") + 1);
    }
    Run("rm -rf " + dir);
    return made;
}

std::string Hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

TEST(Der, FieldsOfAnOpensslCertificate) {
    const Made made = MakeCertificate("/O=Tessera/CN=Alice Example");
    ASSERT_FALSE(made.der.empty());
    // The card's file holds more than the certificate: what follows it is not part of it.
    Bytes file = made.der;
    file.resize(2048, 0xFF);
    const auto fields = ParseCertificate(file.data(), file.size());
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->der, made.der);
    EXPECT_EQ(fields->common_name, "Alice Example");
    EXPECT_EQ(Hex(fields->modulus), made.modulus_hex);
    EXPECT_EQ(fields->exponent, (Bytes{0x01, 0x00, 0x01}));
    EXPECT_EQ(fields->serial[0], 0x02);
    // Subject and issuer of a self-signed certificate are the same Name.
    EXPECT_EQ(fields->subject, fields->issuer);
    EXPECT_EQ(fields->subject[0], 0x30);
}

TEST(Der, CommonNamesInOtherStringTypesAndTheLastOfSeveral) {
    const Made utf8 = MakeCertificate("/CN=Zoë Ünal");
    auto fields = ParseCertificate(utf8.der.data(), utf8.der.size());
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->common_name, "Zoë Ünal");
    const Made two = MakeCertificate("/CN=General/OU=Unit/CN=Specific");
    fields = ParseCertificate(two.der.data(), two.der.size());
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->common_name, "Specific");
    const Made none = MakeCertificate("/O=No Common Name");
    fields = ParseCertificate(none.der.data(), none.der.size());
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->common_name, "");
}

TEST(Der, AKeyThatIsNotRsaIsRefused) {
    const Made ec = MakeCertificate("/CN=Elliptic", "ec -pkeyopt ec_paramgen_curve:prime256v1");
    ASSERT_FALSE(ec.der.empty());
    EXPECT_FALSE(ParseCertificate(ec.der.data(), ec.der.size()).has_value());
}

TEST(Der, EveryShortenedOrAlteredCertificateIsRefusedOrReadWithinItsBytes) {
    const Made made = MakeCertificate("/CN=Cut Short");
    ASSERT_FALSE(made.der.empty());
    EXPECT_FALSE(ParseCertificate(nullptr, 100).has_value());
    // Cut at every length, in a buffer of exactly that length (a sanitizer build sees any read
    // past it).
    for (std::size_t length = 0; length < made.der.size(); ++length) {
        Bytes cut(made.der.begin(), made.der.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(ParseCertificate(cut.data(), cut.size()).has_value()) << "length " << length;
    }
    // Every byte replaced by values that matter to DER lengths: either refused, or a
    // certificate that lies within the bytes given.
    for (std::size_t at = 0; at < made.der.size(); ++at) {
        for (const std::uint8_t value : {0x00, 0x7F, 0x80, 0x81, 0x82, 0x84, 0xFF}) {
            Bytes altered = made.der;
            altered[at] = value;
            const auto fields = ParseCertificate(altered.data(), altered.size());
            if (fields) {
                EXPECT_LE(fields->der.size(), altered.size());
                EXPECT_FALSE(fields->modulus.empty());
            }
        }
    }
}

}  // namespace
}  // namespace tessera::pkcs11
