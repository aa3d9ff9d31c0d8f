// The bounds-checked DER reader.
#include "der.h"

#include <cstring>

namespace tessera::client {

// Short lengths come straight from the second byte. Long ones take 1 to 4 big-endian bytes after
// it. For example, 30 82 01 0A gives count 2, length 0x010A = 266, header 4 and total 270.
// *element is written only on success, and the content bytes themselves are never examined.
bool ReadDerElement(const uint8_t* data, size_t available, DerElement* element) {
    if (data == nullptr || available < 2) {
        return false;
    }
    const uint8_t tag = data[0];
    // Low five tag bits all set mark the multi-byte tag form, which this reader does not decode.
    if ((tag & 0x1F) == 0x1F) {
        return false;  // high tag numbers do not occur where this reader looks
    }
    // Universal tag 0 is the end-of-contents marker of BER's indefinite lengths, never in DER.
    // libksba accepts or rejects a certificate holding one depending on the bytes after it,
    // and such a rejection leaves part of its parse tree allocated even after
    // ksba_cert_release.  Refused here, such certificates never reach libksba.
    if ((tag & 0xDF) == 0x00) {
        // Masking with 0xDF drops the constructed bit, so tag bytes 0x00 and 0x20 both end here.
        return false;
    }
    const uint8_t first = data[1];
    size_t header = 2;
    size_t length = first;
    if (first >= 0x80) {
        const size_t count = first & 0x7F;
        // Count 0 is the indefinite form. available - 2 cannot wrap because available is at least
        // 2 here.
        if (count == 0 || count > 4 || available - 2 < count) {
            return false;  // indefinite, over-long or cut-off length field
        }
        length = 0;
        // At most four bytes are accumulated, so the length always fits in 32 bits.
        for (size_t i = 0; i < count; ++i) {
            length = (length << 8) | data[2 + i];
        }
        header += count;
    }
    // Written as a subtraction so that header + length cannot overflow. available >= header is
    // guaranteed by the count check above.
    if (length > available - header) {
        return false;
    }
    element->tag = tag;
    element->content = data + header;
    element->length = length;
    element->total = header + length;
    return true;
}

namespace {

// Content counts as well formed only when consecutive elements consume it exactly, with no
// trailing bytes. Only constructed elements (bit 0x20) are descended into; primitive content is
// not inspected. Empty content is accepted.
bool WellFormedContent(const uint8_t* data, size_t length, int depth) {
    if (depth > kMaxDerDepth) {
        return false;
    }
    while (length > 0) {
        DerElement element;
        if (!ReadDerElement(data, length, &element)) {
            return false;
        }
        if ((element.tag & 0x20) != 0 &&
            !WellFormedContent(element.content, element.length, depth + 1)) {
            return false;
        }
        // ReadDerElement guarantees total <= length, so the subtraction never wraps.
        data += element.total;
        length -= element.total;
    }
    return true;
}

}  // namespace

// Only the first element is checked, and any bytes after it are allowed; *total tells the caller
// where it ends. Its content is checked at depth 1, so a depth above kMaxDerDepth fails.
bool WellFormedDer(const uint8_t* data, size_t available, size_t* total) {
    DerElement element;
    if (!ReadDerElement(data, available, &element)) {
        return false;
    }
    if ((element.tag & 0x20) != 0 && !WellFormedContent(element.content, element.length, 1)) {
        return false;
    }
    *total = element.total;
    return true;
}

// Takes no buffer size: it reads cert[0], cert[1] and then up to four length bytes. For example,
// 30 82 05 00 gives length 0x0500 = 1280 and extent 1284.
bool CertificateExtent(const uint8_t* cert, uint32_t* extent) {
    if (cert == nullptr || extent == nullptr || cert[0] != kTagSequence) {
        return false;
    }
    const uint8_t first = cert[1];
    if (first < 0x80) {
        *extent = 2u + first;
        return true;
    }
    const uint32_t count = first & 0x7Fu;
    if (count == 0 || count > 4) {
        return false;
    }
    uint64_t length = 0;
    for (uint32_t i = 0; i < count; ++i) {
        length = (length << 8) | cert[2 + i];
        // The bytes still to come can only make it larger: stop at the first absurd byte.
        if ((length << (8 * (count - 1 - i))) > kMaxCertificateLength) {
            return false;
        }
    }
    // Bounds the whole extent 2 + count + length. For count 2 the length may be at most 65531.
    if (length > kMaxCertificateLength - 2 - count) {
        return false;
    }
    *extent = static_cast<uint32_t>(2 + count + length);
    return true;
}

// The sum check demands that the three children fill the outer SEQUENCE exactly. Each later read
// is limited to what the earlier totals left, so the subtractions cannot wrap. Bytes past the
// outer element within length are not examined.
bool ReadTbsFields(const uint8_t* cert, size_t length, TbsFields* fields) {
    DerElement certificate;
    DerElement tbs;
    DerElement algorithm;
    DerElement signature;
    if (!ReadDerElement(cert, length, &certificate) || certificate.tag != kTagSequence ||
        !ReadDerElement(certificate.content, certificate.length, &tbs) || tbs.tag != kTagSequence ||
        !ReadDerElement(tbs.content + tbs.length, certificate.length - tbs.total, &algorithm) ||
        algorithm.tag != kTagSequence ||
        !ReadDerElement(algorithm.content + algorithm.length,
                        certificate.length - tbs.total - algorithm.total, &signature) ||
        signature.tag != 0x03 ||
        tbs.total + algorithm.total + signature.total != certificate.length) {
        return false;
    }
    // TBSCertificate: [0] version (optional), serialNumber, signature, issuer, validity,
    // subject, subjectPublicKeyInfo, ...
    const uint8_t* p = tbs.content;
    size_t rest = tbs.length;
    DerElement element;
    // Reads the element, requires the given tag, keeps it in `element` and steps past it. Each
    // field is copied out before the next call overwrites `element`.
    auto next = [&](uint8_t tag) {
        if (!ReadDerElement(p, rest, &element) || element.tag != tag) {
            return false;
        }
        p += element.total;
        rest -= element.total;
        return true;
    };
    DerElement version;
    // When the first element is not [0], nothing is consumed, and the serial number must come
    // first. Elements after subjectPublicKeyInfo are never read.
    if (ReadDerElement(p, rest, &version) && version.tag == 0xA0) {  // [0] version, optional
        p += version.total;
        rest -= version.total;
    }
    if (!next(0x02)) {  // serialNumber INTEGER
        return false;
    }
    if (!next(kTagSequence)) {  // signature AlgorithmIdentifier
        return false;
    }
    if (!next(kTagSequence)) {  // issuer Name
        return false;
    }
    fields->issuer = element;
    if (!next(kTagSequence)) {  // validity Validity
        return false;
    }
    fields->validity = element;
    if (!next(kTagSequence)) {  // subject Name
        return false;
    }
    fields->subject = element;
    if (!next(kTagSequence)) {  // subjectPublicKeyInfo SubjectPublicKeyInfo
        return false;
    }
    fields->public_key = element;
    return true;
}

// Each RDN must be a SET (0x31) of SEQUENCE pairs beginning with an OID. A later match overwrites
// an earlier one, which is how the last one in DER order wins. A malformed RDN anywhere fails the
// whole call, even after a match. The value's tag is not checked.
bool LastCommonName(const DerElement& name, DerElement* value) {
    static const uint8_t kCommonNameOid[] = {0x55, 0x04, 0x03};  // 2.5.4.3
    bool found = false;
    const uint8_t* p = name.content;
    size_t rest = name.length;
    while (rest > 0) {
        DerElement rdn;  // RelativeDistinguishedName: SET OF AttributeTypeAndValue
        if (!ReadDerElement(p, rest, &rdn) || rdn.tag != 0x31) {
            return false;
        }
        p += rdn.total;
        rest -= rdn.total;
        const uint8_t* q = rdn.content;
        size_t left = rdn.length;
        while (left > 0) {
            DerElement pair;
            DerElement type;
            DerElement text;
            if (!ReadDerElement(q, left, &pair) || pair.tag != kTagSequence ||
                !ReadDerElement(pair.content, pair.length, &type) || type.tag != 0x06 ||
                !ReadDerElement(type.content + type.length, pair.length - type.total, &text)) {
                return false;
            }
            q += pair.total;
            left -= pair.total;
            if (type.length == sizeof kCommonNameOid &&
                std::memcmp(type.content, kCommonNameOid, sizeof kCommonNameOid) == 0) {
                *value = text;
                found = true;
            }
        }
    }
    return found;
}

KeyKind ClassifyPublicKey(const DerElement& info) {
    static const uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                             0x0D, 0x01, 0x01, 0x01};  // 1.2.840.113549.1.1.1
    DerElement algorithm;
    DerElement oid;
    DerElement bits;
    if (info.tag != kTagSequence || !ReadDerElement(info.content, info.length, &algorithm) ||
        algorithm.tag != kTagSequence ||
        !ReadDerElement(algorithm.content, algorithm.length, &oid) || oid.tag != 0x06) {
        return KeyKind::kMalformed;
    }
    if (oid.length != sizeof kRsaEncryption ||
        std::memcmp(oid.content, kRsaEncryption, sizeof kRsaEncryption) != 0) {
        return KeyKind::kOther;
    }
    // Parameters: absent or NULL.
    const size_t parameters = algorithm.length - oid.total;
    if (parameters != 0 && (parameters != 2 || oid.content[oid.length] != 0x05 ||
                            oid.content[oid.length + 1] != 0x00)) {
        return KeyKind::kMalformed;
    }
    // subjectPublicKey BIT STRING: no unused bits, then RSAPublicKey ::= SEQUENCE { n, e }.
    if (!ReadDerElement(algorithm.content + algorithm.length, info.length - algorithm.total,
                        &bits) ||
        bits.tag != 0x03 || algorithm.total + bits.total != info.length || bits.length < 1 ||
        bits.content[0] != 0) {
        return KeyKind::kMalformed;
    }
    DerElement key;
    DerElement n;
    DerElement e;
    // RSAPublicKey must fill the rest of the BIT STRING exactly with two non-empty INTEGERs. Their
    // values (sign, leading zeros, size) are not examined.
    if (!ReadDerElement(bits.content + 1, bits.length - 1, &key) || key.tag != kTagSequence ||
        key.total != bits.length - 1 || !ReadDerElement(key.content, key.length, &n) ||
        n.tag != 0x02 || n.length == 0 ||
        !ReadDerElement(n.content + n.length, key.length - n.total, &e) || e.tag != 0x02 ||
        e.length == 0 || n.total + e.total != key.length) {
        return KeyKind::kMalformed;
    }
    return KeyKind::kRsa;
}

// Walks the whole certificate again through ReadTbsFields and reads only the first two elements of
// Validity; anything after them is ignored. The outputs are written only when true is returned.
bool ValidityTags(const uint8_t* cert, size_t length, uint8_t* not_before, uint8_t* not_after) {
    TbsFields fields;
    if (!ReadTbsFields(cert, length, &fields)) {
        return false;
    }
    const DerElement& validity = fields.validity;
    DerElement start;
    DerElement end;
    if (!ReadDerElement(validity.content, validity.length, &start) ||
        !ReadDerElement(start.content + start.length, validity.length - start.total, &end)) {
        return false;
    }
    const auto is_time = [](uint8_t tag) {
        return tag == kTagUtcTime || tag == kTagGeneralizedTime;
    };
    if (!is_time(start.tag) || !is_time(end.tag)) {
        return false;
    }
    *not_before = start.tag;
    *not_after = end.tag;
    return true;
}

}  // namespace tessera::client
