/* The base library contract: what Tessera_Dozadu1 relies on from "Tessera_Client"
 * (Linux: libTessera_Client.so).  Both editions link it at load time.
 *
 * GetCertInfo(cert_length, cert, item, reserved, value_length, value)
 *   One field of a DER X.509 certificate as text.  The value buffer must hold
 *   TESSERA_CLIENT_VALUE_ROOM bytes; a value that would not fit is a failure.  No terminator is
 *   written or relied on.  Items:
 *     1   subject common name
 *     2   subject distinguished name
 *     3   issuer distinguished name
 *     4   serial number, upper-case hex
 *     5   issuer common name
 *     21  validity start, YYMMDDhhmmss (UTCTime) or YYYYMMDDhhmmss (GeneralizedTime)
 *     22  validity end, same forms
 *   Returns 0 on success, non-zero for bad input or an unknown item.
 *
 * GetUsrPubKey(cert, key, key_length)
 *   The bare big-endian RSA modulus of the certificate's key.  *key_length is the room on entry
 *   and the length on return.  The certificate's extent is taken from its own outer length.
 *   Returns 0 on success.
 *
 * SoftWare_RSA_Publickey_Encrypt(data, exponent, exponent_length, modulus, modulus_length,
 *                                data_length)
 *   data := data ^ exponent mod modulus, all big-endian; the result is written over the start of
 *   data as exactly modulus_length bytes (leading zeros kept).  Returns the number of bytes
 *   written, or 0 when the input is refused (lengths of 0 or above 512 bytes, data not below
 *   the modulus, a zero modulus). */
#ifndef TESSERA_CLIENT_LIBRARY_H
#define TESSERA_CLIENT_LIBRARY_H

#include <stdint.h>

#include "tessera/callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TESSERA_CLIENT_VALUE_ROOM 256
#define TESSERA_CLIENT_RSA_MAX_BYTES 512

#ifndef TESSERA_CLIENT_EXPORT
#define TESSERA_CLIENT_EXPORT
#endif

TESSERA_CLIENT_EXPORT int32_t TESSERA_CALL GetCertInfo(uint32_t cert_length, const uint8_t* cert,
                                                       int32_t item, int32_t* reserved,
                                                       uint32_t* value_length, uint8_t* value);
TESSERA_CLIENT_EXPORT int32_t TESSERA_CALL GetUsrPubKey(const uint8_t* cert, uint8_t* key,
                                                        uint32_t* key_length);
TESSERA_CLIENT_EXPORT int32_t TESSERA_CALL SoftWare_RSA_Publickey_Encrypt(
    uint8_t* data, const uint8_t* exponent, uint32_t exponent_length, const uint8_t* modulus,
    uint32_t modulus_length, uint32_t data_length);

#ifdef __cplusplus
}
#endif

#endif
