// The three objects a personalised card shows: its certificate, its public key and its private
// key, all with one CKA_ID.  Attribute values are built from the card's data on request.
#pragma once

#include <utility>
#include <vector>

#include "cryptoki.h"
#include "token.h"

namespace tessera::pkcs11 {

enum class ObjectKind : CK_ULONG { kCertificate = 1, kPublicKey = 2, kPrivateKey = 3 };

// Object handles are fixed per slot, so that every session of the token sees the same ones.
CK_OBJECT_HANDLE ObjectHandle(CK_SLOT_ID slot, ObjectKind kind);
// The kind a handle names on `slot`; false for a handle of no object of that slot.
[[nodiscard]] bool ObjectKindOf(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot, ObjectKind& kind);

class Attributes {
  public:
    void Bool(CK_ATTRIBUTE_TYPE type, bool value);
    void Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void Data(CK_ATTRIBUTE_TYPE type, const Bytes& value);
    void Text(CK_ATTRIBUTE_TYPE type, const std::string& value);
    void Sensitive(CK_ATTRIBUTE_TYPE type);

    // nullptr when the object has no such attribute; *sensitive when it has one it never shows.
    const Bytes* Find(CK_ATTRIBUTE_TYPE type, bool* sensitive) const;

  private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> values_;
    std::vector<CK_ATTRIBUTE_TYPE> sensitive_;
};

// The object's attributes.  Without the card's data (nullptr) only those that do not come
// from the certificate: what the card's kind of key always is.
Attributes ObjectAttributes(ObjectKind kind, const CardData* data, Edition edition);

// Whether every attribute of the template is one ObjectAttributes gives without the card's data.
bool KnownWithoutCard(ObjectKind kind, Edition edition, const CK_ATTRIBUTE* templ, CK_ULONG count);

// Whether every attribute of the template has the object's value, byte for byte.
bool Matches(const Attributes& attributes, const CK_ATTRIBUTE* templ, CK_ULONG count);

// C_GetAttributeValue over one object's attributes.
CK_RV FillTemplate(const Attributes& attributes, CK_ATTRIBUTE* templ, CK_ULONG count);

}  // namespace tessera::pkcs11
