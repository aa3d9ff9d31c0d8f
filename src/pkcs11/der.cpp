/*
 * Reads a DER X.509 certificate by walking nested elements: DerElementSize checks one element's
 * header against the bytes left, and Next and Expect move a cursor through the value of the
 * enclosing element. ParseCertificate descends from the certificate to tbsCertificate and through
 * its fields in order, keeping each field's own bytes, then into SubjectPublicKeyInfo to require
 * rsaEncryption and take the modulus and exponent without leading zeros. CommonName and
 * DirectoryString turn the subject's last common name into UTF-8. Any element that is malformed,
 * runs past its parent or has an unexpected tag makes the parse give nullopt.
 */
#include "der.h"

#include <algorithm>
#include <cstring>

namespace tessera::pkcs11 {
namespace {

// Tag bytes are compared whole, class and constructed bit included: kSequence and kSet are the
// constructed forms, and kVersionTag is the constructed context tag [0] that wraps the optional
// version.
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kVersionTag = 0xA0;
// 1.2.840.113549.1.1.1 rsaEncryption and 2.5.4.3 commonName, contents only.
constexpr std::uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::uint8_t kCommonName[] = {0x55, 0x04, 0x03};

// One parsed element as pointers into the caller's buffer; it owns nothing, so the buffer must
// outlive it, and Whole and Value copy the bytes out.
struct Element {
    std::uint8_t tag = 0;
    const std::uint8_t* start = nullptr;  // the tag byte
    const std::uint8_t* value = nullptr;
    std::size_t length = 0;  // of the value
    std::size_t size = 0;    // of the whole element

    Bytes Whole() const { return Bytes(start, start + size); }
    Bytes Value() const { return Bytes(value, value + length); }
};

// Reads one element from [*at, end) and moves *at past it.
std::optional<Element> Next(const std::uint8_t** at, const std::uint8_t* end) {
    const std::size_t available = static_cast<std::size_t>(end - *at);
    const std::size_t size = DerElementSize(*at, available);
    if (size == 0) {
        return std::nullopt;
    }
    Element element;
    element.tag = (*at)[0];
    element.start = *at;
    element.size = size;
    // DerElementSize has already checked this header, so recomputing its length from the second
    // byte agrees with it: 0x81 to 0x83 mean one to three length bytes follow.
    const std::uint8_t first = (*at)[1];
    // e.g. 30 82 01 0A: first is 0x82, so header is 2 + 2 = 4, the value holds 0x010A = 266 bytes
    // and the element 270.
    const std::size_t header = first < 0x80 ? 2 : 2 + (first & 0x7Fu);
    element.value = *at + header;
    element.length = size - header;
    *at += size;
    return element;
}

// A wrong tag still moves *at past the element; callers give up on any nullopt.
std::optional<Element> Expect(const std::uint8_t** at, const std::uint8_t* end, std::uint8_t tag) {
    std::optional<Element> element = Next(at, end);
    if (!element || element->tag != tag) {
        return std::nullopt;
    }
    return element;
}

// Strips the sign byte and any other leading zeros without looking at the top bit; an all-zero
// INTEGER becomes empty, which ParseCertificate refuses.
Bytes Unsigned(const Element& integer) {
    const std::uint8_t* begin = integer.value;
    const std::uint8_t* stop = integer.value + integer.length;
    while (begin != stop && *begin == 0) {
        ++begin;
    }
    return Bytes(begin, stop);
}

// Encodes a code point as one to four UTF-8 bytes; e.g. 0xE9 gives 0xC3 0xA9.
void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A directory string as UTF-8; nullopt for a string type this module does not read.
std::optional<std::string> DirectoryString(const Element& value) {
    std::string text;
    switch (value.tag) {
        case 0x0C:  // UTF8String
        case 0x13:  // PrintableString
        case 0x16:  // IA5String
            // Copied byte for byte: PrintableString and IA5String are ASCII and so already UTF-8,
            // and a UTF8String's bytes are not checked.
            text.assign(reinterpret_cast<const char*>(value.value), value.length);
            return text;
        case 0x14:  // TeletexString, read as Latin-1
            for (std::size_t i = 0; i < value.length; ++i) {
                AppendUtf8(text, value.value[i]);
            }
            return text;
        case 0x1E:  // BMPString, UCS-2 big-endian
            // An odd length cannot be whole two-byte units.
            if (value.length % 2 != 0) {
                return std::nullopt;
            }
            for (std::size_t i = 0; i < value.length; i += 2) {
                // Each pair is one code unit, high byte first; surrogate pairs are not combined.
                AppendUtf8(text,
                           static_cast<std::uint32_t>(value.value[i]) << 8 | value.value[i + 1]);
            }
            return text;
        default:
            return std::nullopt;
    }
}

// The last common name of a Name (RDNs run from the most general to the most specific).
std::string CommonName(const Element& name) {
    // found is overwritten by every later common name, so the last one wins; a malformed RDN or
    // pair stops its loop and keeps what was found so far.
    std::string found;
    const std::uint8_t* at = name.value;
    const std::uint8_t* end = name.value + name.length;
    while (at < end) {
        const std::optional<Element> rdn = Expect(&at, end, kSet);
        if (!rdn) {
            break;
        }
        const std::uint8_t* in = rdn->value;
        const std::uint8_t* rdn_end = rdn->value + rdn->length;
        while (in < rdn_end) {
            // An RDN is a SET that may hold several type and value pairs; each is looked at.
            const std::optional<Element> pair = Expect(&in, rdn_end, kSequence);
            if (!pair) {
                break;
            }
            const std::uint8_t* p = pair->value;
            const std::uint8_t* pair_end = pair->value + pair->length;
            const std::optional<Element> oid = Expect(&p, pair_end, kOid);
            const std::optional<Element> value = Next(&p, pair_end);
            // A common name in a string type DirectoryString does not read leaves found as it was.
            if (oid && value && oid->length == sizeof kCommonName &&
                std::memcmp(oid->value, kCommonName, sizeof kCommonName) == 0) {
                if (std::optional<std::string> text = DirectoryString(*value)) {
                    found = *text;
                }
            }
        }
    }
    return found;
}

}  // namespace

std::size_t DerElementSize(const std::uint8_t* data, std::size_t available) {
    // The high-tag-number form is refused, so a tag is always one byte.
    if (data == nullptr || available < 2 || (data[0] & 0x1F) == 0x1F) {
        return 0;  // high tag numbers appear nowhere in a certificate's structure read here
    }
    const std::size_t first = data[1];
    std::size_t header = 2;
    std::size_t length = first;
    if (first >= 0x80) {
        const std::size_t count = first & 0x7F;
        // Indefinite length (0x80) and more than three length bytes are refused, so a length is at
        // most 0xFFFFFF and cannot overflow.
        if (count == 0 || count > 3 || available < 2 + count) {
            return 0;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = length << 8 | data[2 + i];
        }
        header += count;
    }
    // Compared against what is left after the header, so header + length is never computed past
    // available.
    if (length > available - header) {
        return 0;
    }
    return header + length;
}

std::optional<CertificateFields> ParseCertificate(const std::uint8_t* data, std::size_t available) {
    const std::uint8_t* at = data;
    // A null pointer gives an empty range, so the first Expect fails.
    const std::uint8_t* end = data + (data == nullptr ? 0 : available);
    const std::optional<Element> certificate = Expect(&at, end, kSequence);
    if (!certificate) {
        return std::nullopt;
    }
    CertificateFields fields;
    fields.der = certificate->Whole();

    at = certificate->value;
    end = certificate->value + certificate->length;
    const std::optional<Element> tbs = Expect(&at, end, kSequence);
    if (!tbs) {
        return std::nullopt;
    }
    at = tbs->value;
    end = tbs->value + tbs->length;
    // The version is optional: it is skipped when the first byte is the [0] tag, otherwise the
    // first element is taken as the serial.
    if (at < end && *at == kVersionTag && !Next(&at, end)) {
        return std::nullopt;
    }
    // The six fields must come in this order; what follows SubjectPublicKeyInfo in tbsCertificate
    // and the certificate's own signature are not read.
    const std::optional<Element> serial = Expect(&at, end, kInteger);
    const std::optional<Element> signature = Expect(&at, end, kSequence);
    const std::optional<Element> issuer = Expect(&at, end, kSequence);
    const std::optional<Element> validity = Expect(&at, end, kSequence);
    const std::optional<Element> subject = Expect(&at, end, kSequence);
    const std::optional<Element> spki = Expect(&at, end, kSequence);
    if (!serial || !signature || !issuer || !validity || !subject || !spki) {
        return std::nullopt;
    }
    fields.serial = serial->Whole();
    fields.issuer = issuer->Whole();
    fields.subject = subject->Whole();
    fields.public_key_info = spki->Whole();
    fields.common_name = CommonName(*subject);

    at = spki->value;
    end = spki->value + spki->length;
    const std::optional<Element> algorithm = Expect(&at, end, kSequence);
    const std::optional<Element> bits = Expect(&at, end, kBitString);
    if (!algorithm || !bits) {
        return std::nullopt;
    }
    const std::uint8_t* a = algorithm->value;
    const std::optional<Element> oid = Expect(&a, algorithm->value + algorithm->length, kOid);
    if (!oid || oid->length != sizeof kRsaEncryption ||
        std::memcmp(oid->value, kRsaEncryption, sizeof kRsaEncryption) != 0) {
        return std::nullopt;
    }
    // The key: a BIT STRING with no unused bits around RSAPublicKey { modulus, exponent }.
    if (bits->length < 1 || bits->value[0] != 0) {
        return std::nullopt;
    }
    // The first byte of a BIT STRING counts unused bits; the key SEQUENCE starts after it.
    at = bits->value + 1;
    end = bits->value + bits->length;
    const std::optional<Element> key = Expect(&at, end, kSequence);
    if (!key) {
        return std::nullopt;
    }
    at = key->value;
    end = key->value + key->length;
    const std::optional<Element> modulus = Expect(&at, end, kInteger);
    const std::optional<Element> exponent = Expect(&at, end, kInteger);
    if (!modulus || !exponent) {
        return std::nullopt;
    }
    fields.modulus = Unsigned(*modulus);
    fields.exponent = Unsigned(*exponent);
    if (fields.modulus.empty() || fields.exponent.empty()) {
        return std::nullopt;
    }
    return fields;
}

}  // namespace tessera::pkcs11
