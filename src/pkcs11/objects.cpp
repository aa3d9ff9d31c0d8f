/*
 * Builds the attribute sets that PKCS#11 callers see for a card's three objects, and answers
 * template queries over those sets. ObjectAttributes fills an Attributes list. With card data it
 * adds everything; given nullptr it adds only the values fixed for each object kind. Matches and
 * KnownWithoutCard test a search template against such a list, and FillTemplate copies values out
 * for C_GetAttributeValue. Handles are plain arithmetic on slot and kind, so no table of objects
 * is kept.
 */
#include "objects.h"

#include <algorithm>
#include <cstring>

namespace tessera::pkcs11 {
namespace {

// Handle stride per slot; kinds 1 to 3 use only three of each slot's 16 values.
constexpr CK_ULONG kKindsPerSlot = 16;
// CKA_CERTIFICATE_CATEGORY value that PKCS#11 defines for a token user's certificate.
constexpr CK_ULONG kCertificateCategoryTokenUser = 1;

// Label shared by all three objects: the certificate's common name when present and non-empty,
// otherwise a fixed default string.
std::string LabelOf(const CardData& data) {
    if (data.certificate && !data.certificate->common_name.empty()) {
        return data.certificate->common_name;
    }
    return "Tessera card";
}

// Attributes that every object kind has. The label is added only with card data, so a card-less
// set never claims a label; only the private key passes is_private true.
void CommonAttributes(Attributes& a, CK_OBJECT_CLASS object_class, const CardData* data,
                      bool is_private) {
    a.Ulong(CKA_CLASS, object_class);
    a.Bool(CKA_TOKEN, true);
    a.Bool(CKA_PRIVATE, is_private);
    a.Bool(CKA_MODIFIABLE, false);
    a.Bool(CKA_COPYABLE, false);
    a.Bool(CKA_DESTROYABLE, false);
    if (data != nullptr) {
        a.Text(CKA_LABEL, LabelOf(*data));
    }
}

// Key attributes shared by the public and private key. The start and end dates are present but
// empty, so a template asking for them with length 0 matches; the card-dependent values are added
// only when data is given.
void KeyAttributes(Attributes& a, const CardData* data) {
    a.Ulong(CKA_KEY_TYPE, CKK_RSA);
    a.Data(CKA_START_DATE, {});
    a.Data(CKA_END_DATE, {});
    a.Bool(CKA_DERIVE, false);
    // The card made the key pair itself when it was issued.
    a.Bool(CKA_LOCAL, true);
    a.Ulong(CKA_KEY_GEN_MECHANISM, CKM_RSA_PKCS_KEY_PAIR_GEN);
    if (data != nullptr) {
        a.Data(CKA_ID, data->id);
        a.Data(CKA_MODULUS, data->key.modulus);
        a.Data(CKA_PUBLIC_EXPONENT, data->key.exponent);
        a.Data(CKA_SUBJECT, data->certificate->subject);
        a.Data(CKA_PUBLIC_KEY_INFO, data->certificate->public_key_info);
    }
}

// Packs the mechanisms as a native CK_MECHANISM_TYPE array, the layout a CKA_ALLOWED_MECHANISMS
// value uses; two mechanisms give 16 bytes where CK_MECHANISM_TYPE is 8 bytes wide.
Bytes MechanismArray(std::initializer_list<CK_MECHANISM_TYPE> mechanisms) {
    Bytes out(mechanisms.size() * sizeof(CK_MECHANISM_TYPE));
    std::size_t at = 0;
    for (const CK_MECHANISM_TYPE m : mechanisms) {
        std::memcpy(out.data() + at, &m, sizeof m);
        at += sizeof m;
    }
    return out;
}

}  // namespace

// Example: slot 2 with kPrivateKey (3) gives 2 * 16 + 3 = 35, and ObjectKindOf(35, 2, kind) gives
// back kPrivateKey.
CK_OBJECT_HANDLE ObjectHandle(CK_SLOT_ID slot, ObjectKind kind) {
    return slot * kKindsPerSlot + static_cast<CK_ULONG>(kind);
}

bool ObjectKindOf(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot, ObjectKind& kind) {
    // A handle of another slot is rejected here, so a valid-looking handle cannot reach another
    // slot's objects.
    if (handle / kKindsPerSlot != slot) {
        return false;
    }
    const CK_ULONG value = handle % kKindsPerSlot;
    // Residues 0 and 4 to 15 name no object; for example, handle 32 on slot 2 leaves 0 and is
    // rejected.
    if (value < static_cast<CK_ULONG>(ObjectKind::kCertificate) ||
        value > static_cast<CK_ULONG>(ObjectKind::kPrivateKey)) {
        return false;
    }
    kind = static_cast<ObjectKind>(value);
    return true;
}

// Stored as a single byte, the size of a CK_BBOOL value.
void Attributes::Bool(CK_ATTRIBUTE_TYPE type, bool value) {
    values_.emplace_back(type, Bytes{static_cast<std::uint8_t>(value ? CK_TRUE : CK_FALSE)});
}

// Stored in native byte order and width, the way a caller reads a CK_ULONG attribute value.
void Attributes::Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    values_.emplace_back(type, std::move(bytes));
}

void Attributes::Data(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    values_.emplace_back(type, value);
}

void Attributes::Text(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    values_.emplace_back(type, Bytes(value.begin(), value.end()));
}

void Attributes::Sensitive(CK_ATTRIBUTE_TYPE type) {
    sensitive_.push_back(type);
}

// The sensitive flag is set whether or not a value exists. Sensitive types are given no value
// here, so for them the result is nullptr with *sensitive true. With duplicate types, the first
// one added wins.
const Bytes* Attributes::Find(CK_ATTRIBUTE_TYPE type, bool* sensitive) const {
    *sensitive = std::find(sensitive_.begin(), sensitive_.end(), type) != sensitive_.end();
    for (const auto& [t, value] : values_) {
        if (t == type) {
            return &value;
        }
    }
    return nullptr;
}

// Each case adds its fixed values even when data is null, so that KnownWithoutCard can tell which
// template entries can be checked without reading the card.
Attributes ObjectAttributes(ObjectKind kind, const CardData* data, Edition edition) {
    Attributes a;
    switch (kind) {
        case ObjectKind::kCertificate: {
            CommonAttributes(a, CKO_CERTIFICATE, data, false);
            a.Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
            a.Bool(CKA_TRUSTED, false);
            a.Ulong(CKA_CERTIFICATE_CATEGORY, kCertificateCategoryTokenUser);
            a.Data(CKA_START_DATE, {});
            a.Data(CKA_END_DATE, {});
            a.Data(CKA_URL, {});
            a.Data(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, {});
            a.Data(CKA_HASH_OF_ISSUER_PUBLIC_KEY, {});
            a.Ulong(CKA_JAVA_MIDP_SECURITY_DOMAIN, 0);
            // Without card data, the certificate stops at its fixed attributes.
            if (data == nullptr) {
                break;
            }
            const CertificateFields& cert = *data->certificate;
            std::uint8_t digest[kSha1Size];
            // The check value is the first three bytes of the SHA-1 of the DER encoding; if
            // hashing fails, the attribute is still present but empty.
            a.Data(CKA_CHECK_VALUE, Sha1Of(cert.der.data(), cert.der.size(), digest)
                                        ? Bytes(digest, digest + 3)
                                        : Bytes{});
            a.Data(CKA_SUBJECT, cert.subject);
            a.Data(CKA_ID, data->id);
            a.Data(CKA_ISSUER, cert.issuer);
            a.Data(CKA_SERIAL_NUMBER, cert.serial);
            a.Data(CKA_VALUE, cert.der);
            break;
        }
        case ObjectKind::kPublicKey:
            CommonAttributes(a, CKO_PUBLIC_KEY, data, false);
            KeyAttributes(a, data);
            if (data != nullptr) {
                // Bits come from the modulus byte length: for example, a 256-byte modulus gives
                // 2048.
                a.Ulong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(data->key.modulus.size() * 8));
            }
            a.Bool(CKA_ENCRYPT, true);
            a.Bool(CKA_VERIFY, true);
            a.Bool(CKA_VERIFY_RECOVER, false);
            a.Bool(CKA_WRAP, false);
            a.Bool(CKA_TRUSTED, false);
            a.Data(CKA_ALLOWED_MECHANISMS, MechanismArray({CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS}));
            break;
        case ObjectKind::kPrivateKey:
            CommonAttributes(a, CKO_PRIVATE_KEY, data, true);
            KeyAttributes(a, data);
            a.Bool(CKA_SENSITIVE, true);
            // Decryption is offered only in the kToken edition, while signing is offered in every
            // edition.
            a.Bool(CKA_DECRYPT, edition == Edition::kToken);
            a.Bool(CKA_SIGN, true);
            a.Bool(CKA_SIGN_RECOVER, false);
            a.Bool(CKA_UNWRAP, false);
            a.Bool(CKA_EXTRACTABLE, false);
            a.Bool(CKA_ALWAYS_SENSITIVE, true);
            a.Bool(CKA_NEVER_EXTRACTABLE, true);
            a.Bool(CKA_WRAP_WITH_TRUSTED, false);
            a.Bool(CKA_ALWAYS_AUTHENTICATE, false);
            a.Data(CKA_ALLOWED_MECHANISMS, MechanismArray({CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS}));
            // These types are marked sensitive but given no value, so FillTemplate answers
            // CKR_ATTRIBUTE_SENSITIVE for them rather than CKR_ATTRIBUTE_TYPE_INVALID.
            for (const CK_ATTRIBUTE_TYPE secret :
                 {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                  CKA_COEFFICIENT, CKA_VALUE}) {
                a.Sensitive(secret);
            }
            break;
    }
    return a;
}

bool KnownWithoutCard(ObjectKind kind, Edition edition, const CK_ATTRIBUTE* templ, CK_ULONG count) {
    // Built with nullptr, so only the attributes fixed for this kind and edition count as known.
    const Attributes known = ObjectAttributes(kind, nullptr, edition);
    for (CK_ULONG i = 0; i < count; ++i) {
        bool sensitive = false;
        // A sensitive type counts as known even though it has no value.
        if (known.Find(templ[i].type, &sensitive) == nullptr && !sensitive) {
            return false;
        }
    }
    return true;
}

bool Matches(const Attributes& attributes, const CK_ATTRIBUTE* templ, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        bool sensitive = false;
        const Bytes* value = attributes.Find(templ[i].type, &sensitive);
        // Lengths must agree exactly. An empty value matches a zero-length entry even with a null
        // pValue, while a sensitive or absent attribute never matches.
        if (value == nullptr || templ[i].ulValueLen != value->size() ||
            (!value->empty() &&
             (templ[i].pValue == nullptr ||
              std::memcmp(templ[i].pValue, value->data(), value->size()) != 0))) {
            return false;
        }
    }
    return true;
}

CK_RV FillTemplate(const Attributes& attributes, CK_ATTRIBUTE* templ, CK_ULONG count) {
    // Every entry is processed even after a failure, and rv keeps the error of the last failing
    // entry; for example, a sensitive entry followed by an unknown one returns
    // CKR_ATTRIBUTE_TYPE_INVALID.
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = templ[i];
        bool sensitive = false;
        const Bytes* value = attributes.Find(attribute.type, &sensitive);
        // Sensitivity is checked before the value, so a sensitive type is never copied out.
        if (sensitive) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_SENSITIVE;
        } else if (value == nullptr) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (attribute.pValue == nullptr) {
            // A null pValue means the caller only asks for the length, which is not an error.
            attribute.ulValueLen = value->size();
        } else if (attribute.ulValueLen < value->size()) {
            // A buffer that is too small gets CK_UNAVAILABLE_INFORMATION rather than the needed
            // size.
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            // Empty values skip memcpy, so no data pointer of an empty vector is passed to it.
            if (!value->empty()) {
                std::memcpy(attribute.pValue, value->data(), value->size());
            }
            attribute.ulValueLen = value->size();
        }
    }
    return rv;
}

}  // namespace tessera::pkcs11
