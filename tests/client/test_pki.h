// Certificates for the Tessera_Client tests, made once per test run with the openssl command
// line in a temporary directory, and what openssl itself says about them.
#ifndef TESSERA_TESTS_CLIENT_PKI_H
#define TESSERA_TESTS_CLIENT_PKI_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The openssl command (CMake passes the one it found).
#ifndef TESSERA_OPENSSL
#define TESSERA_OPENSSL "openssl"
#endif

namespace tessera::client_test {

using Bytes = std::vector<uint8_t>;

// A heap copy of exactly these bytes, so that reading past them is an ASan error.
inline std::unique_ptr<uint8_t[]> Exact(const Bytes& bytes) {
    auto copy = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

// One certificate: its DER bytes and its file name in the PKI directory.
struct Certificate {
    std::string name;
    Bytes der;
};

// The test PKI.  Certificates with names fixed here:
//   ca          1024-bit RSA CA, self-signed, sha1WithRSAEncryption, X.509 v3, serial 01
//   user        user certificate signed by ca with -sha1, X.509 v1, serial F1E2D3C4B5A69788
//               (DER 00 F1 ..: a sign byte), UTCTime validity
//   long_end    the user's key, signed by ca, -days 15000: notAfter after 2050 (GeneralizedTime)
//   dated_1996  by `openssl ca`: notBefore 1996-01-01 (UTCTime), notAfter 2055 (GeneralizedTime)
//   dated_2051  by `openssl ca`: both times GeneralizedTime, 2051 to 2060
//   ec          self-signed P-256 certificate (not RSA)
//   special     CN `#Doe, John "JD" <x+y>; a\b ` (RFC 2253 specials, trailing space)
//   utf8        CN "Jürgen Groß €" as UTF8String
//   bmp         the same CN as BMPString; t61: CN "Jürgen Groß" as TeletexString
//   multi       multi-valued RDN CN=Multi+serialNumber=42
//   no_cn       subject and issuer without a common name
//   key_ids     self-signed, X.509 v3 with subjectKeyIdentifier and authorityKeyIdentifier,
//               both the key identifier FF FF .. FF (20 bytes); the authorityKeyIdentifier
//               holds only it: extension value 04 18 30 16 80 14 FF ..
//   cn253 .. cn256  self-signed, subject only a CN of 64 characters, 253 .. 256 UTF-8 bytes
struct Pki {
    std::string dir;
    Certificate ca, user, long_end, dated_1996, dated_2051, ec, special, utf8, bmp, t61, multi,
        no_cn, key_ids, cn253, cn254, cn255, cn256;

    // Every certificate above, for checks that apply to all of them.
    std::vector<const Certificate*> All() const;
    std::vector<const Certificate*> Rsa() const;
};

// The PKI, generated on first use; a failing openssl command fails the calling test with the
// command and its output.
const Pki& TestPki();

// Runs a shell command in the PKI directory; throws with the command's output on failure.
void RunIn(const std::string& dir, const std::string& command);

// Runs a shell command in the PKI directory and returns its standard output.
std::string CaptureIn(const std::string& dir, const std::string& command);

// What `openssl x509 -noout <option>` prints for the certificate, after "<prefix>=" and
// without the line end (for -subject, -issuer, -serial, -modulus with RFC 2253 names).
std::string OpensslField(const Certificate& cert, const std::string& option);

// The validity times as `openssl asn1parse` shows them: {tag name, digits without 'Z'} for
// notBefore and notAfter.
struct AsnTime {
    std::string type;  // "UTCTIME" or "GENERALIZEDTIME"
    std::string digits;
};
std::vector<AsnTime> OpensslTimes(const Certificate& cert);

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
Bytes FromHex(const std::string& hex);
std::string ToHex(const Bytes& bytes);

}  // namespace tessera::client_test

#endif
