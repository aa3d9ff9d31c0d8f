// Certificates made with the openssl command line for tests: a 1024-bit CA and user
// certificates it signs with sha1WithRSAEncryption, with chosen validity periods.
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

}  // namespace tessera::test
