// Certificate fields and verification against the CA certificate file.
#include <cstring>

#include "cert/cert.h"
#include "cert/der_length.h"
#include "platform/platform.h"
#include "session/edition.h"
#include "sign/verify.h"
#include "tessera/client_library.h"

namespace tessera {
namespace {

constexpr char kCaFileName[] = "casign.cer";
// Room for the CA certificate file and the parts of a certificate under check.
constexpr std::uint32_t kCertificateRoom = 2000;
constexpr std::uint32_t kPathRoom = 512;
constexpr std::int32_t kItemValidFrom = 21;
constexpr std::int32_t kItemValidTo = 22;

// Rule of the token edition's split: a tag above 0xA0 counts as an empty element without
// header; any other element's length field reads under kTokenSplit.
bool ReadTokenElement(const std::uint8_t* der, std::uint32_t size, std::uint32_t at,
                      DerHeader* element) {
    if (at >= size) {
        return false;
    }
    if (der[at] > 0xA0) {
        *element = DerHeader{0, 0};
        return true;
    }
    return ReadDerLength(der, size, at, kTokenSplit, element);
}

// Copies `length` bytes at `at` if they lie within the certificate and fit the room.
bool CopyOut(const std::uint8_t* der, std::uint32_t size, std::uint64_t at, std::uint64_t length,
             std::uint8_t* out, std::uint32_t* out_length) {
    if (at > size || length > size - at || length > *out_length) {
        return false;
    }
    std::memcpy(out, der + at, static_cast<std::size_t>(length));
    *out_length = static_cast<std::uint32_t>(length);
    return true;
}

bool SplitL1(const std::uint8_t* der, std::uint32_t size, std::uint8_t* tbs,
             std::uint32_t* tbs_length, std::uint8_t* signature, std::uint32_t* signature_length) {
    DerHeader outer{};
    if (size < 2 || der[0] != 0x30 || der[1] > 0x84 ||
        !ReadDerLength(der, size, 0, kIssuingSplit, &outer)) {
        return false;
    }
    std::uint64_t at = outer.header;
    DerHeader element{};
    if (at >= size || der[at] != 0x30 ||
        !ReadDerLength(der, size, static_cast<std::uint32_t>(at), kIssuingSplit, &element)) {
        return false;
    }
    if (!CopyOut(der, size, at, std::uint64_t{element.header} + element.length, tbs, tbs_length)) {
        return false;
    }
    at += std::uint64_t{element.header} + element.length;
    // signatureAlgorithm: a one-byte length is taken as it stands.
    if (at + 2 > size || der[at] != 0x30) {
        return false;
    }
    at += 2 + std::uint64_t{der[at + 1]};
    if (at >= size ||
        !ReadDerLength(der, size, static_cast<std::uint32_t>(at), kIssuingSplit, &element)) {
        return false;
    }
    std::uint64_t content = at + element.header;
    std::uint64_t length = element.length;
    // The unused-bits octet and any zero bytes behind it are not part of the value.
    while (length > 0 && content < size && der[content] == 0x00) {
        ++content;
        --length;
    }
    return CopyOut(der, size, content, length, signature, signature_length);
}

bool SplitL2(const std::uint8_t* der, std::uint32_t size, std::uint8_t* tbs,
             std::uint32_t* tbs_length, std::uint8_t* signature, std::uint32_t* signature_length) {
    DerHeader element{};
    if (!ReadTokenElement(der, size, 0, &element)) {
        return false;
    }
    std::uint64_t at = element.header;
    if (at >= size || !ReadTokenElement(der, size, static_cast<std::uint32_t>(at), &element) ||
        !CopyOut(der, size, at, std::uint64_t{element.header} + element.length, tbs, tbs_length)) {
        return false;
    }
    at += std::uint64_t{element.header} + element.length;
    if (at >= size || !ReadTokenElement(der, size, static_cast<std::uint32_t>(at), &element)) {
        return false;
    }
    at += std::uint64_t{element.header} + element.length;
    if (at >= size || !ReadTokenElement(der, size, static_cast<std::uint32_t>(at), &element)) {
        return false;
    }
    std::uint64_t content = at + element.header;
    std::uint64_t length = element.length;
    if (length % 2 == 1) {  // an odd length carries the unused-bits octet in front
        ++content;
        --length;
    }
    return CopyOut(der, size, content, length, signature, signature_length);
}

// A validity time as 14 digits.  Two-digit years follow the X.509 rule: 50..99 are 19xx,
// 00..49 are 20xx.
bool ValidityTime(std::uint32_t cert_length, const std::uint8_t* cert, std::int32_t item,
                  char (&out)[20]) {
    std::memset(out, 0, sizeof out);
    std::uint8_t value[TESSERA_CLIENT_VALUE_ROOM] = {};
    std::uint32_t value_length = 0;
    std::int32_t reserved = 0;
    if (GetCertInfo(cert_length, cert, item, &reserved, &value_length, value) != 0) {
        return false;
    }
    if (value_length == 12) {
        const bool last_century = value[0] >= '5';
        out[0] = last_century ? '1' : '2';
        out[1] = last_century ? '9' : '0';
        std::memcpy(out + 2, value, 12);
        return true;
    }
    if (value_length == 14) {
        std::memcpy(out, value, 14);
        return true;
    }
    return false;
}

// Byte-wise comparison as unsigned characters; a prefix is the smaller.
int CompareTimes(const char* a, const char* b) {
    for (std::size_t i = 0;; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
        if (x == 0) {
            return 0;
        }
    }
}

}  // namespace

bool SplitCertificate(const std::uint8_t* cert, std::uint32_t size, std::uint8_t* tbs,
                      std::uint32_t* tbs_length, std::uint8_t* signature,
                      std::uint32_t* signature_length) {
    if (cert == nullptr || tbs == nullptr || signature == nullptr || tbs_length == nullptr ||
        signature_length == nullptr) {
        return false;
    }
    return kIssuingEdition ? SplitL1(cert, size, tbs, tbs_length, signature, signature_length)
                           : SplitL2(cert, size, tbs, tbs_length, signature, signature_length);
}

Result CertificateField(std::uint32_t cert_length, const std::uint8_t* cert, std::int32_t item,
                        std::int32_t* reserved, std::uint32_t* value_length, std::uint8_t* value) {
    const std::int32_t code = GetCertInfo(cert_length, cert, item, reserved, value_length, value);
    return code == 0 ? Result(Status::kOk) : Result::BaseLibrary(code);
}

Result CheckCertificate(std::uint32_t cert_length, const std::uint8_t* cert, const char* time) {
    // 1. The CA certificate, read within the bytes the file really holds.
    char path[kPathRoom];
    if (!platform::SystemDirectory(path, sizeof path)) {
        return Status::kNoCaFile;
    }
    const std::size_t dir_length = std::strlen(path);
    if (dir_length + 1 + sizeof kCaFileName > sizeof path) {
        return Status::kNoCaFile;
    }
    path[dir_length] = platform::PathSeparator();
    std::memcpy(path + dir_length + 1, kCaFileName, sizeof kCaFileName);
    std::uint8_t ca[kCertificateRoom];
    std::size_t ca_size = 0;
    if (!platform::ReadFilePrefix(path, ca, sizeof ca, &ca_size)) {
        return Status::kNoCaFile;
    }
    // 2. Its public key.
    std::uint8_t ca_key[kCertificateRoom];
    std::uint32_t ca_key_length = kCertificateRoom;
    if (!PublicKeyOf(ca, static_cast<std::uint32_t>(ca_size), ca_key, &ca_key_length).ok()) {
        return Status::kCertUnusable;
    }
    // 3. The certificate, split within the length the caller gives.
    if (cert == nullptr || cert_length == 0) {
        return Status::kCertUnusable;
    }
    std::uint8_t tbs[kCertificateRoom];
    std::uint32_t tbs_length = kCertificateRoom;
    std::uint8_t signature[kCertificateRoom];
    std::uint32_t signature_length = kCertificateRoom;
    if (!SplitCertificate(cert, cert_length, tbs, &tbs_length, signature, &signature_length)) {
        return Status::kCertUnusable;
    }
    // 4. The CA's signature over the to-be-signed part.
    if (!VerifySignedData(ca_key, ca_key_length, tbs, tbs_length, signature, signature_length)
             .ok()) {
        return Status::kCertBadSignature;
    }
    // 5. The validity period.
    char not_before[20];
    char not_after[20];
    if (!ValidityTime(cert_length, cert, kItemValidFrom, not_before) ||
        !ValidityTime(cert_length, cert, kItemValidTo, not_after)) {
        return Status::kCertUnusable;
    }
    // 6. The comparison time: the caller's as given, or now in UTC, the scale of the
    //    certificate's own times.
    char now[15];
    const char* at = time;
    if (at == nullptr || at[0] == '\0') {
        if (!platform::UtcTimeDigits(now)) {
            return Status::kCertUnusable;
        }
        at = now;
    }
    if (CompareTimes(at, not_before) < 0) {
        return Status::kCertNotYetValid;
    }
    if (CompareTimes(at, not_after) > 0) {
        return Status::kCertExpired;
    }
    return Status::kOk;
}

}  // namespace tessera
