// The test PKI where there is no openssl command line (Windows): certificates assembled in DER
// here and signed with libgcrypt's RSA, shaped as the openssl commands of pki.cpp make them.
#include <gcrypt.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "pki.h"
#include "portable.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tessera::test {
namespace {

// Drops leading zero bytes a shorter encoding can do without: {0x00, 0x05} becomes {0x05}, while
// {0x00, 0x80} keeps its zero because 0x80 alone would read as negative.
Bytes Sequence(const Bytes& content) {
    return DerTlv(0x30, content);
}

// A positive INTEGER from unsigned big-endian bytes.
Bytes Integer(Bytes value) {
    while (value.size() > 1 && value[0] == 0 && value[1] < 0x80) {
        value.erase(value.begin());
    }
    // An empty value, or one whose top bit is set, gets a 0x00 in front: {0x90} becomes {0x00,
    // 0x90}.
    if (value.empty() || value[0] >= 0x80) {
        value.insert(value.begin(), 0x00);
    }
    return DerTlv(0x02, value);
}

// Used in every certificate both inside the signed part and as the outer signature algorithm, so
// the two always agree.
const Bytes kSha1WithRsa =
    Sequence({0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05, 0x05, 0x00});

// Name with one RDN, the common name as a UTF8String (what openssl writes by default).
Bytes CommonName(const std::string& name) {
    const Bytes value = DerTlv(0x0C, Bytes(name.begin(), name.end()));
    return Sequence(DerTlv(0x31, Sequence(Bytes{0x06, 0x03, 0x55, 0x04, 0x03} + value)));
}

// "YYMMDDhhmmssZ" or "YYYYMMDDhhmmssZ", stored as RFC 5280 wants it (and openssl stores it):
// UTCTime for the years 1950 to 2049, GeneralizedTime otherwise.
Bytes Time(const std::string& text) {
    // Two-digit years follow the UTCTime window: "491231235959Z" gives 2049 and "500101000000Z"
    // gives 1950. Any other length throws std::invalid_argument, which Issue passes on to its
    // caller.
    int year = 0;
    std::string rest;
    if (text.size() == 13) {
        year = std::stoi(text.substr(0, 2));
        year += year >= 50 ? 1900 : 2000;
        rest = text.substr(2);
    } else if (text.size() == 15) {
        year = std::stoi(text.substr(0, 4));
        rest = text.substr(4);
    } else {
        throw std::invalid_argument("certificate time " + text);
    }
    const std::string four = std::to_string(year);
    // The encoding follows the year, not the text's length: "20490101000000Z" is stored as UTCTime
    // "490101000000Z", while "20500101000000Z" stays GeneralizedTime.
    const std::string stored = year >= 1950 && year <= 2049 ? four.substr(2) + rest : four + rest;
    return DerTlv(year >= 1950 && year <= 2049 ? 0x17 : 0x18, Bytes(stored.begin(), stored.end()));
}

// basicConstraints, critical; cA TRUE for the CA, absent (FALSE) otherwise.
Bytes Extensions(bool ca) {
    // For a non-CA the SEQUENCE is empty, so cA takes its default; the value is wrapped in an
    // OCTET STRING and the extension list in the explicit [3] tag.
    const Bytes constraints = ca ? Sequence({0x01, 0x01, 0xFF}) : Sequence({});
    const Bytes extension =
        Sequence(Bytes{0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF} + DerTlv(0x04, constraints));
    return DerTlv(0xA3, Sequence(extension));
}

struct Validity {
    std::string start;
    std::string end;
};

// v1 (as `openssl ca` without extensions makes them) or v3 with basicConstraints.
Bytes Certificate(const RsaKey& issuer_key, const std::string& issuer, const std::string& subject,
                  const Bytes& spki, const Validity& validity, int version, bool ca) {
    // Shared by every call in the process: the first certificate gets 0x1001, the next 0x1002, and
    // so on.
    static uint16_t serial = 0x1000;
    ++serial;
    Bytes tbs;
    if (version == 3) {
        tbs = Bytes{0xA0, 0x03, 0x02, 0x01, 0x02};
    }
    // Fields in the order the signed part requires: serial, algorithm, issuer, validity, subject,
    // key. The v3 version field, when present, stays in front.
    tbs = tbs + Integer({static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)}) +
          kSha1WithRsa + CommonName(issuer) + Sequence(Time(validity.start) + Time(validity.end)) +
          CommonName(subject) + spki;
    if (version == 3) {
        tbs = tbs + Extensions(ca);
    }
    tbs = Sequence(tbs);
    // The SHA-1 of the signed part's DER goes into a 128-byte padded block, which is raised to the
    // CA's private exponent.
    const Bytes signature = issuer_key.PrivateOperation(SignatureBlock(Sha1(tbs)));
    return Sequence(tbs + kSha1WithRsa + DerTlv(0x03, Bytes{0x00} + signature));
}

std::string Base64(const Bytes& data) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t n = std::min<size_t>(3, data.size() - i);
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (n > 1)
            group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (n > 2)
            group |= data[i + 2];
        // Each group of up to three bytes yields four characters, and positions past the input
        // become '='. The single byte 0x4D has n = 1, so k = 0 and 1 give "TQ" and the rest "==",
        // making "TQ==".
        for (size_t k = 0; k < 4; ++k) {
            out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}

std::string Pem(const Bytes& der) {
    const std::string body = Base64(der);
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < body.size(); i += 64) {
        out += body.substr(i, 64) + "\n";
    }
    return out + "-----END CERTIFICATE-----\n";
}

// The CA's key pair, made once and kept for the life of the test program.
const RsaKey& CaKey() {
    // Every certificate must be signed by the one key that matches ca_der. The key is therefore
    // made on first use and never replaced.
    static const RsaKey key;
    return key;
}

const char* kCaName = "Tessera Test CA";

// Content of the DER element at `at` (tag checked), and the position after it.
Bytes Element(const Bytes& der, size_t& at, uint8_t tag) {
    // Reads one element and moves `at` past it, so repeated calls walk siblings. Only short
    // lengths and long forms of one or two length bytes are accepted. A wrong tag or a length past
    // the end throws std::invalid_argument.
    if (at + 2 > der.size() || der[at] != tag) {
        throw std::invalid_argument("unexpected DER");
    }
    size_t length = der[at + 1];
    size_t start = at + 2;
    if (length >= 0x80) {
        const size_t count = length & 0x7F;
        if (count == 0 || count > 2 || start + count > der.size()) {
            throw std::invalid_argument("unexpected DER length");
        }
        length = 0;
        for (size_t i = 0; i < count; ++i) {
            length = (length << 8) | der[start + i];
        }
        start += count;
    }
    if (start + length > der.size()) {
        throw std::invalid_argument("DER element beyond its container");
    }
    at = start + length;
    return Bytes(der.begin() + static_cast<long>(start),
                 der.begin() + static_cast<long>(start + length));
}

}  // namespace

const TestPki& TestPki::Get() {
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    dir = TempDir("pki");
    // Self-signed: issuer and subject are the same name and the CA's own key signs. Both validity
    // ends fall in the UTCTime window.
    ca_der = Certificate(CaKey(), kCaName, kCaName, CaKey().SubjectPublicKeyInfo(),
                         {"200101000000Z", "491231235959Z"}, 3, true);
    ca_pem_path = dir + "/ca.pem";
    const std::string pem = Pem(ca_der);
    WriteFile(ca_pem_path, Bytes(pem.begin(), pem.end()));
}

Bytes TestPki::Issue(const std::string& name, const std::string& start,
                     const std::string& end) const {
    // Each call generates a fresh key whose private part is released on return, so only the
    // certificate leaves. The result is v1 with no extensions.
    const RsaKey key;
    return Certificate(CaKey(), kCaName, name, key.SubjectPublicKeyInfo(), {start, end}, 1, false);
}

Bytes TestPki::IssueForKey(const std::string& name, const Bytes& spki) const {
    // Unlike Issue, the validity is fixed and the certificate is v3, marked as not a CA.
    return Certificate(CaKey(), kCaName, name, spki, {"200101000000Z", "491231235959Z"}, 3, false);
}

std::string CaFileDirectory() {
#if defined(_WIN32)
    const char* owned = std::getenv("TESSERA_TEST_OWNS_SYSTEM_DIR");
    if (owned == nullptr || std::strcmp(owned, "1") != 0) {
        throw std::runtime_error(
            "the product reads casign.cer from the Windows system directory; set "
            "TESSERA_TEST_OWNS_SYSTEM_DIR=1 to let the test write it there (a fresh Wine "
            "prefix, never a Windows in use)");
    }
    char dir[MAX_PATH];
    const UINT length = GetSystemDirectoryA(dir, sizeof dir);
    // GetSystemDirectoryA returns 0 on failure and the needed size when the buffer is too small,
    // so both cases are rejected.
    if (length == 0 || length >= sizeof dir) {
        throw std::runtime_error("GetSystemDirectoryA failed");
    }
    return dir;
#else
    const std::string dir = TempDir("system");
    setenv("TESSERA_SYSTEM_DIR", dir.c_str(), 1);
    return dir;
#endif
}

bool VerifiedElsewhere(const Bytes& spki, const Bytes& data, const Bytes& signature) {
    const Bytes digest = Sha1(data);  // also starts libgcrypt
    Bytes n;
    Bytes e;
    try {
        size_t at = 0;
        // Walks SubjectPublicKeyInfo: the outer SEQUENCE, then the skipped algorithm, then the BIT
        // STRING. That string's first byte is dropped to leave the SEQUENCE of modulus and
        // exponent. `at` is reset before each descent because each Element result is a new buffer.
        const Bytes info = Element(spki, at, 0x30);
        at = 0;
        (void)Element(info, at, 0x30);  // the algorithm
        const Bytes bits = Element(info, at, 0x03);
        const Bytes key_der(bits.begin() + 1, bits.end());
        at = 0;
        const Bytes key = Element(key_der, at, 0x30);
        at = 0;
        n = Element(key, at, 0x02);
        e = Element(key, at, 0x02);
    } catch (const std::invalid_argument&) {
        // Malformed DER gives false rather than an exception.
        return false;
    }
    gcry_sexp_t public_key = nullptr;
    gcry_sexp_t hash = nullptr;
    gcry_sexp_t value = nullptr;
    // The pkcs1 flag has libgcrypt build the padded SHA-1 block from the digest itself,
    // independently of SignatureBlock. Any failed build leaves `built` false and skips the verify.
    const bool built = gcry_sexp_build(&public_key, nullptr, "(public-key (rsa (n %b) (e %b)))",
                                       static_cast<int>(n.size()), n.data(),
                                       static_cast<int>(e.size()), e.data()) == 0 &&
                       gcry_sexp_build(&hash, nullptr, "(data (flags pkcs1) (hash sha1 %b))",
                                       static_cast<int>(digest.size()), digest.data()) == 0 &&
                       gcry_sexp_build(&value, nullptr, "(sig-val (rsa (s %b)))",
                                       static_cast<int>(signature.size()), signature.data()) == 0;
    const bool verified = built && gcry_pk_verify(value, hash, public_key) == 0;
    gcry_sexp_release(public_key);
    gcry_sexp_release(hash);
    gcry_sexp_release(value);
    return verified;
}

}  // namespace tessera::test
