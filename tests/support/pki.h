// Certificates for tests: a 1024-bit CA and user certificates it signs with
// sha1WithRSAEncryption, with chosen validity periods.  Made with the openssl command line
// (pki.cpp), or on Windows, which has no openssl command, with libgcrypt (pki_gcrypt.cpp).
#pragma once

#include <string>

#include "rsa_key.h"

namespace tessera::test {

class TestPki {
  public:
    // Made once per test program, in a temporary directory.
    static const TestPki& Get();

    std::string dir;
    Bytes ca_der;
    std::string ca_pem_path;
    // Issues a certificate for a fresh 1024-bit key; dates as openssl ca takes them
    // (YYMMDDhhmmssZ gives UTCTime, YYYYMMDDhhmmssZ GeneralizedTime).
    Bytes Issue(const std::string& name, const std::string& start, const std::string& end) const;
    // A certificate for an existing key's public part (SubjectPublicKeyInfo DER).
    Bytes IssueForKey(const std::string& name, const Bytes& spki) const;

  private:
    TestPki();
};

// The folder in which the product looks for casign.cer.  Linux: a fresh temporary folder, given
// to the product through TESSERA_SYSTEM_DIR.  Windows: the system directory itself
// (GetSystemDirectoryA), which a test writes to only when TESSERA_TEST_OWNS_SYSTEM_DIR=1 says
// that it runs in a throwaway Windows (a fresh Wine prefix).
std::string CaFileDirectory();

// Checks a sha1WithRSAEncryption signature over `data` with the key of `spki` (DER
// SubjectPublicKeyInfo) without the product's code: with the openssl command line, or on
// Windows with libgcrypt's RSA verification.
bool VerifiedElsewhere(const Bytes& spki, const Bytes& data, const Bytes& signature);

}  // namespace tessera::test
