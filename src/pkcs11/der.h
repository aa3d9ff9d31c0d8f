// Just enough DER to describe the card's X.509 certificate as PKCS #11 objects: the fields
// are kept as the certificate's own bytes, never re-encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessera::pkcs11 {

using Bytes = std::vector<std::uint8_t>;

struct CertificateFields {
    Bytes der;                // the certificate, cut to its own outer length
    Bytes serial;             // the serial number as its DER INTEGER (tag, length, value)
    Bytes issuer;             // the issuer Name, DER
    Bytes subject;            // the subject Name, DER
    Bytes public_key_info;    // SubjectPublicKeyInfo, DER
    Bytes modulus;            // RSA modulus, big-endian, without leading zero bytes
    Bytes exponent;           // RSA public exponent, big-endian, without leading zero bytes
    std::string common_name;  // the subject's last common name as UTF-8; empty without one
};

// The size of the DER element at `data` (tag, length and value), or 0 when its header is not
// well formed or it claims more than `available` bytes.
std::size_t DerElementSize(const std::uint8_t* data, std::size_t available);

// Parses a certificate with an RSA key.  `available` may run past the certificate (a card file
// holds more); nullopt for anything that is not such a certificate.
std::optional<CertificateFields> ParseCertificate(const std::uint8_t* data, std::size_t available);

}  // namespace tessera::pkcs11
