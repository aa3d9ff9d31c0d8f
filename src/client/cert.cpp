// Certificate fields and the RSA modulus of a certificate, on libksba (X.509 parsing) and
// libgcrypt (S-expressions).
#include <gcrypt.h>
#include <ksba.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "codes.h"
#include "der.h"
#include "runtime.h"
#include "tessera/client_library.h"

namespace tessera::client {
namespace {

// Item 1 is stored by the product behind a one-byte length: at most 255 bytes.
constexpr size_t kCommonNameRoom = 255;

enum Item : int32_t {
    kSubjectCommonName = 1,
    kSubjectName = 2,
    kIssuerName = 3,
    kSerialNumber = 4,
    kIssuerCommonName = 5,
    kValidityStart = 21,
    kValidityEnd = 22,
};

struct CertDeleter {
    void operator()(ksba_cert_t cert) const { ksba_cert_release(cert); }
};
using Cert = std::unique_ptr<std::remove_pointer_t<ksba_cert_t>, CertDeleter>;

struct KsbaDeleter {
    void operator()(void* p) const { ksba_free(p); }
};
using KsbaText = std::unique_ptr<char, KsbaDeleter>;
using KsbaSexp = std::unique_ptr<unsigned char, KsbaDeleter>;

struct SexpDeleter {
    void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpDeleter>;

// Parses a DER certificate; *result says why on failure.  Bytes after the certificate's outer
// element are ignored.
Cert ParseCertificate(const uint8_t* der, size_t length, int32_t* result) {
    if (!LibrariesReady()) {
        *result = kLibraryFailure;
        return nullptr;
    }
    size_t extent = 0;
    TbsFields fields;
    if (!WellFormedDer(der, length, &extent) || !ReadTbsFields(der, extent, &fields)) {
        *result = kBadCertificate;
        return nullptr;
    }
    ksba_cert_t raw = nullptr;
    if (ksba_cert_new(&raw) != 0) {
        *result = kLibraryFailure;
        return nullptr;
    }
    Cert cert(raw);
    if (ksba_cert_init_from_mem(cert.get(), der, extent) != 0) {
        *result = kBadCertificate;
        return nullptr;
    }
    *result = kOk;
    return cert;
}

// Appends one code point as UTF-8; false for surrogates and values beyond Unicode.
bool AppendUtf8(uint32_t c, std::string* out) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return false;
    }
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return true;
}

// A DirectoryString (or one of the older string types) as UTF-8: UTF8String, PrintableString,
// IA5String, NumericString and VisibleString byte for byte, TeletexString as Latin-1,
// BMPString as UTF-16 and UniversalString as UCS-4, both big-endian.
int32_t StringToUtf8(const DerElement& text, std::string* out) {
    const uint8_t* p = text.content;
    const size_t n = text.length;
    out->clear();
    switch (text.tag) {
        case 0x0C:  // UTF8String
        case 0x12:  // NumericString
        case 0x13:  // PrintableString
        case 0x16:  // IA5String
        case 0x1A:  // VisibleString
            out->assign(reinterpret_cast<const char*>(p), n);
            return kOk;
        case 0x14:  // TeletexString, taken as Latin-1 as most issuers mean it
            for (size_t i = 0; i < n; ++i) {
                AppendUtf8(p[i], out);
            }
            return kOk;
        case 0x1E:  // BMPString
            if (n % 2 != 0) {
                return kBadCertificate;
            }
            for (size_t i = 0; i < n; i += 2) {
                uint32_t c = (uint32_t{p[i]} << 8) | p[i + 1];
                if (c >= 0xD800 && c <= 0xDBFF && i + 3 < n) {
                    const uint32_t low = (uint32_t{p[i + 2]} << 8) | p[i + 3];
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                        i += 2;
                    }
                }
                if (!AppendUtf8(c, out)) {
                    return kBadCertificate;
                }
            }
            return kOk;
        case 0x1C:  // UniversalString
            if (n % 4 != 0) {
                return kBadCertificate;
            }
            for (size_t i = 0; i < n; i += 4) {
                const uint32_t c = (uint32_t{p[i]} << 24) | (uint32_t{p[i + 1]} << 16) |
                                   (uint32_t{p[i + 2]} << 8) | p[i + 3];
                if (!AppendUtf8(c, out)) {
                    return kBadCertificate;
                }
            }
            return kOk;
        default:
            return kNoValue;
    }
}

// The subject's or issuer's common name: the exact attribute value from the DER (libksba's RFC
// 2253 string cannot be turned back into it: it writes a trailing space of a value escaped
// right after an escaped leading '#' or space, so " x" and "x " come out alike).
int32_t CommonName(const uint8_t* der, size_t length, bool issuer, std::string* value) {
    TbsFields fields;
    if (!ReadTbsFields(der, length, &fields)) {
        return kBadCertificate;
    }
    DerElement text;
    if (!LastCommonName(issuer ? fields.issuer : fields.subject, &text)) {
        return kNoValue;
    }
    return StringToUtf8(text, value);
}

// The subject's or issuer's distinguished name as libksba writes it (RFC 2253).
int32_t DistinguishedName(ksba_cert_t cert, bool issuer, std::string* value) {
    KsbaText dn(issuer ? ksba_cert_get_issuer(cert, 0) : ksba_cert_get_subject(cert, 0));
    if (dn == nullptr) {
        return kNoValue;
    }
    value->assign(dn.get());
    return kOk;
}

// The serial number: libksba gives the INTEGER's content bytes as a canonical S-expression
// "(<n>:<bytes>)".  Written as upper-case hex without leading zero bytes (the sign byte); a zero
// serial is "00".
int32_t SerialItem(ksba_cert_t cert, std::string* value) {
    KsbaSexp serial(ksba_cert_get_serial(cert));
    if (serial == nullptr) {
        return kNoValue;
    }
    const unsigned char* p = serial.get();
    if (*p++ != '(') {
        return kBadCertificate;
    }
    size_t length = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 6) {
        length = length * 10 + static_cast<size_t>(*p++ - '0');
        ++digits;
    }
    if (digits == 0 || *p++ != ':' || length == 0) {
        return kBadCertificate;
    }
    const unsigned char* bytes = p;
    while (length > 1 && *bytes == 0) {
        ++bytes;
        --length;
    }
    static const char kHex[] = "0123456789ABCDEF";
    value->clear();
    for (size_t i = 0; i < length; ++i) {
        value->push_back(kHex[bytes[i] >> 4]);
        value->push_back(kHex[bytes[i] & 0x0F]);
    }
    return kOk;
}

// A validity time: libksba's ISO form "YYYYMMDDTHHMMSS" given as YYMMDDhhmmss when the
// certificate holds a UTCTime and as YYYYMMDDhhmmss when it holds a GeneralizedTime.
int32_t TimeItem(ksba_cert_t cert, const uint8_t* der, size_t length, bool end,
                 std::string* value) {
    uint8_t not_before = 0;
    uint8_t not_after = 0;
    if (!ValidityTags(der, length, &not_before, &not_after)) {
        return kBadCertificate;
    }
    ksba_isotime_t iso = {};
    if (ksba_cert_get_validity(cert, end ? 1 : 0, iso) != 0) {
        return kBadCertificate;
    }
    if (std::strlen(iso) != 15 || iso[8] != 'T') {
        return kNoValue;
    }
    for (int i = 0; i < 15; ++i) {
        if (i != 8 && (iso[i] < '0' || iso[i] > '9')) {
            return kNoValue;
        }
    }
    const bool utc = (end ? not_after : not_before) == kTagUtcTime;
    value->assign(iso + (utc ? 2 : 0), iso + 8);
    value->append(iso + 9, 6);
    return kOk;
}

int32_t CertificateItem(const uint8_t* der, size_t length, int32_t item, std::string* value) {
    switch (item) {
        case kSubjectCommonName:
        case kSubjectName:
        case kIssuerName:
        case kSerialNumber:
        case kIssuerCommonName:
        case kValidityStart:
        case kValidityEnd:
            break;
        default:
            return kUnknownItem;
    }
    int32_t result = kOk;
    const Cert cert = ParseCertificate(der, length, &result);
    if (cert == nullptr) {
        return result;
    }
    switch (item) {
        case kSubjectCommonName:
            result = CommonName(der, length, false, value);
            break;
        case kSubjectName:
            result = DistinguishedName(cert.get(), false, value);
            break;
        case kIssuerName:
            result = DistinguishedName(cert.get(), true, value);
            break;
        case kSerialNumber:
            result = SerialItem(cert.get(), value);
            break;
        case kIssuerCommonName:
            result = CommonName(der, length, true, value);
            break;
        case kValidityStart:
            result = TimeItem(cert.get(), der, length, false, value);
            break;
        default:
            result = TimeItem(cert.get(), der, length, true, value);
            break;
    }
    if (result == kOk) {
        const size_t room =
            item == kSubjectCommonName ? kCommonNameRoom : TESSERA_CLIENT_VALUE_ROOM;
        if (value->size() > room) {
            result = kNoRoom;
        }
    }
    return result;
}

// The big-endian RSA modulus of the certificate, without leading zero bytes.
int32_t RsaModulus(const uint8_t* der, size_t length, std::string* modulus) {
    int32_t result = kOk;
    const Cert cert = ParseCertificate(der, length, &result);
    if (cert == nullptr) {
        return result;
    }
    // Only a well-formed rsaEncryption key goes to libksba (see ClassifyPublicKey).
    TbsFields fields;
    if (!ReadTbsFields(der, length, &fields)) {
        return kBadCertificate;
    }
    switch (ClassifyPublicKey(fields.public_key)) {
        case KeyKind::kRsa:
            break;
        case KeyKind::kOther:
            return kNotRsa;
        default:
            return kBadCertificate;
    }
    const KsbaSexp key(ksba_cert_get_public_key(cert.get()));
    if (key == nullptr) {
        return kBadCertificate;
    }
    const size_t key_length = gcry_sexp_canon_len(key.get(), 0, nullptr, nullptr);
    gcry_sexp_t raw = nullptr;
    if (key_length == 0 ||
        gcry_sexp_sscan(&raw, nullptr, reinterpret_cast<const char*>(key.get()), key_length) != 0) {
        return kBadCertificate;
    }
    const Sexp sexp(raw);
    // (public-key (rsa (n #..#) (e #..#)))
    const Sexp public_key(gcry_sexp_find_token(sexp.get(), "public-key", 0));
    const Sexp algorithm(public_key == nullptr ? nullptr : gcry_sexp_nth(public_key.get(), 1));
    size_t name_length = 0;
    const char* name =
        algorithm == nullptr ? nullptr : gcry_sexp_nth_data(algorithm.get(), 0, &name_length);
    if (name == nullptr || name_length != 3 || std::memcmp(name, "rsa", 3) != 0) {
        return kNotRsa;
    }
    const Sexp n(gcry_sexp_find_token(algorithm.get(), "n", 1));
    size_t n_length = 0;
    const char* n_bytes = n == nullptr ? nullptr : gcry_sexp_nth_data(n.get(), 1, &n_length);
    while (n_bytes != nullptr && n_length > 0 && *n_bytes == 0) {
        ++n_bytes;
        --n_length;
    }
    if (n_bytes == nullptr || n_length == 0) {
        return kBadCertificate;
    }
    modulus->assign(n_bytes, n_length);
    return kOk;
}

}  // namespace
}  // namespace tessera::client

namespace client = tessera::client;

extern "C" TESSERA_CLIENT_EXPORT int32_t TESSERA_CALL GetCertInfo(uint32_t cert_length,
                                                                  const uint8_t* cert, int32_t item,
                                                                  int32_t* reserved,
                                                                  uint32_t* value_length,
                                                                  uint8_t* value) {
    if (reserved != nullptr) {
        *reserved = 0;
    }
    if (cert == nullptr || cert_length == 0 || value_length == nullptr || value == nullptr) {
        return client::kBadArgument;
    }
    try {  // nothing may escape through the C interface (std::bad_alloc)
        std::string text;
        const int32_t result = client::CertificateItem(cert, cert_length, item, &text);
        if (result != client::kOk) {
            return result;
        }
        std::memcpy(value, text.data(), text.size());
        *value_length = static_cast<uint32_t>(text.size());
        return client::kOk;
    } catch (...) {
        return client::kLibraryFailure;
    }
}

extern "C" TESSERA_CLIENT_EXPORT int32_t TESSERA_CALL GetUsrPubKey(const uint8_t* cert,
                                                                   uint8_t* key,
                                                                   uint32_t* key_length) {
    if (cert == nullptr || key == nullptr || key_length == nullptr) {
        return client::kBadArgument;
    }
    uint32_t extent = 0;
    if (!client::CertificateExtent(cert, &extent)) {
        return client::kBadCertificate;
    }
    try {
        std::string modulus;
        const int32_t result = client::RsaModulus(cert, extent, &modulus);
        if (result != client::kOk) {
            return result;
        }
        if (modulus.size() > *key_length) {
            return client::kNoRoom;
        }
        std::memcpy(key, modulus.data(), modulus.size());
        *key_length = static_cast<uint32_t>(modulus.size());
        return client::kOk;
    } catch (...) {
        return client::kLibraryFailure;
    }
}
