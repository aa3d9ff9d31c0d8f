// Result codes of the base library Tessera_Client (GetCertInfo, GetUsrPubKey).  Negative so
// that a code passed through by the product (card personalisation returns GetCertInfo's result as
// its own) cannot be taken for one of the product's own, all of which are positive.
#ifndef TESSERA_CLIENT_CODES_H
#define TESSERA_CLIENT_CODES_H

#include <cstdint>

namespace tessera::client {

enum Result : int32_t {
    kOk = 0,
    kBadArgument = -1,     // a null pointer or a zero length
    kBadCertificate = -2,  // not a certificate: malformed or truncated DER, absurd length
    kUnknownItem = -3,     // an item number not in the table
    kNoValue = -4,         // the certificate has no such value (no common name, say)
    kNoRoom = -5,          // the value or key is longer than the room for it
    kNotRsa = -6,          // the certificate's public key is not an RSA key
    kLibraryFailure = -7,  // libgcrypt or libksba too old, or out of memory
};

}  // namespace tessera::client

#endif
