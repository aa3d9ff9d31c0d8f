// The certificates the Windows tests make with libgcrypt (pki_gcrypt.cpp, for want of an openssl
// command there), checked by the openssl command line: that they are what pki.cpp makes with
// openssl is what lets the Windows runs of the certificate tests count.
#include <gtest/gtest.h>

#include <string>

#include "pki.h"
#include "product.h"

namespace tessera::test {
namespace {

std::string Text(const std::string& path) {
    const Bytes bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

class GcryptPki : public ::testing::Test {
  protected:
    // Runs an openssl command in the test's folder, its output to `out`.
    int Openssl(const std::string& arguments, const char* out = "out.txt") const {
        return RunCommand("cd " + dir_ + " && openssl " + arguments + " > " + out);
    }
    std::string dir_ = TempDir("pki-check");
};

TEST_F(GcryptPki, OpensslReadsAndVerifiesTheCertificates) {
    const TestPki& pki = TestPki::Get();
    WriteFile(dir_ + "/user.der", pki.Issue("Check User", "200101000000Z", "20550101000000Z"));
    ASSERT_EQ(Openssl("x509 -inform DER -in user.der -out user.pem"), 0);
    // SHA-1 signatures need security level 0 in OpenSSL 3.
    EXPECT_EQ(Openssl("verify -auth_level 0 -CAfile " + pki.ca_pem_path + " user.pem"), 0);
    ASSERT_EQ(Openssl("x509 -in user.pem -noout -subject -issuer -startdate -enddate "
                      "-nameopt RFC2253"),
              0);
    EXPECT_EQ(Text(dir_ + "/out.txt"),
              "subject=CN=Check User\nissuer=CN=Tessera Test CA\n"
              "notBefore=Jan  1 00:00:00 2020 GMT\nnotAfter=Jan  1 00:00:00 2055 GMT\n");

    Bytes tampered = pki.Issue("Check User", "200101000000Z", "400101000000Z");
    tampered[tampered.size() - 3] ^= 0x01;
    WriteFile(dir_ + "/tampered.der", tampered);
    ASSERT_EQ(Openssl("x509 -inform DER -in tampered.der -out tampered.pem"), 0);
    EXPECT_NE(Openssl("verify -auth_level 0 -CAfile " + pki.ca_pem_path + " tampered.pem"), 0);
}

TEST_F(GcryptPki, ACertificateForAGivenKeyCarriesThatKey) {
    const RsaKey key;
    WriteFile(dir_ + "/card.der", TestPki::Get().IssueForKey("Card", key.SubjectPublicKeyInfo()));
    ASSERT_EQ(Openssl("x509 -inform DER -in card.der -noout -modulus"), 0);
    EXPECT_EQ(Text(dir_ + "/out.txt"), "Modulus=" + ToHex(key.Modulus()) + "\n");
}

TEST_F(GcryptPki, VerifiedElsewhereAgreesWithOpenssl) {
    const RsaKey key;
    const Bytes data = RandomBytes(333);
    Bytes signature = key.SignDigest(Sha1(data));
    WriteFile(dir_ + "/key.der", key.SubjectPublicKeyInfo());
    WriteFile(dir_ + "/data", data);
    for (bool intact : {true, false}) {
        WriteFile(dir_ + "/sig", signature);
        EXPECT_EQ(VerifiedElsewhere(key.SubjectPublicKeyInfo(), data, signature), intact);
        EXPECT_EQ(Openssl("dgst -sha1 -verify key.der -keyform DER -signature sig data") == 0,
                  intact);
        signature[17] ^= 0x20;
    }
}

}  // namespace
}  // namespace tessera::test
