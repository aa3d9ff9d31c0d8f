// A small, bounds-checked DER reader: just enough to find a certificate's extent from its outer
// header, to tell how its validity times are encoded and to pick out the exact bytes of a common
// name.  libksba does the real parsing.
#ifndef TESSERA_CLIENT_DER_H
#define TESSERA_CLIENT_DER_H

#include <cstddef>
#include <cstdint>

namespace tessera::client {

// Upper bound on a certificate's total DER length (header included).
constexpr uint32_t kMaxCertificateLength = 65535;

constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagUtcTime = 0x17;
constexpr uint8_t kTagGeneralizedTime = 0x18;

struct DerElement {
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    size_t length = 0;  // content bytes
    size_t total = 0;   // header and content bytes
};

// Reads the element at the start of data[0, available).  Accepts single-byte tags other than the
// universal tag 0 (end-of-contents) and definite lengths of up to four length bytes; the whole
// element must lie inside the buffer.
bool ReadDerElement(const uint8_t* data, size_t available, DerElement* element);

// True when data[0, available) begins with one well-formed DER element whose constructed
// elements, down to kMaxDerDepth levels, consist exactly of well-formed elements; *total
// receives its length.  libksba reports structural errors on stderr, so structure is checked
// here first and such input never reaches it.
constexpr int kMaxDerDepth = 32;
bool WellFormedDer(const uint8_t* data, size_t available, size_t* total);

// The total length of the certificate at cert from its own outer header (30 xx, 30 81 xx,
// 30 82 xx xx, 30 83 .., 30 84 ..).  Reads only the header bytes, one after the other, so it
// never reads past a header that announces less.  False for another tag, an indefinite or
// over-long length field, or a total above kMaxCertificateLength.
bool CertificateExtent(const uint8_t* cert, uint32_t* extent);

// The elements of a TBSCertificate that this library reads.
struct TbsFields {
    DerElement issuer;      // Name
    DerElement validity;    // Validity
    DerElement subject;     // Name
    DerElement public_key;  // SubjectPublicKeyInfo
};

// Walks the certificate in cert[0, length): a SEQUENCE of exactly the TBSCertificate (SEQUENCE),
// the signatureAlgorithm (SEQUENCE) and the signature (BIT STRING), and the TBSCertificate's
// elements up to its SubjectPublicKeyInfo.
bool ReadTbsFields(const uint8_t* cert, size_t length, TbsFields* fields);

// The value (a DirectoryString element) of the last commonName attribute in DER order, that is
// of the most specific RDN holding one.  False when the name is malformed or has no common name.
bool LastCommonName(const DerElement& name, DerElement* value);

// What a SubjectPublicKeyInfo holds.
enum class KeyKind {
    kRsa,        // rsaEncryption with absent or NULL parameters and a well-formed RSAPublicKey
    kOther,      // another algorithm (EC, DSA, RSASSA-PSS, ...)
    kMalformed,  // rsaEncryption, but its parameters or its key are malformed
};

// Classifies a SubjectPublicKeyInfo element.  libksba leaks memory on some malformed RSA keys
// (and reports them on stderr), so only keys that pass here are handed to it.
KeyKind ClassifyPublicKey(const DerElement& public_key_info);

// The tags of the notBefore and notAfter times of the certificate in cert[0, length)
// (kTagUtcTime or kTagGeneralizedTime).  False when the structure up to the validity cannot be
// walked or a time has another tag.
bool ValidityTags(const uint8_t* cert, size_t length, uint8_t* not_before, uint8_t* not_after);

}  // namespace tessera::client

#endif
