/* The base library contract: what Tessera_Dozadu1 relies on from "Tessera_Client"
 * (Linux: libTessera_Client.so).  Both editions link it at load time.  Our build (client/) parses
 * with libksba and computes with libgcrypt.
 *
 * GetCertInfo(cert_length, cert, item, reserved, value_length, value)
 *   One field of a DER X.509 certificate as text.  The value buffer must hold
 *   TESSERA_CLIENT_VALUE_ROOM bytes; a value that would not fit is a failure.  No terminator is
 *   written or relied on.  Bytes after the certificate's outer element are ignored.  Items:
 *     1   subject common name: the attribute's exact value as UTF-8 (BMPString and
 *         UniversalString converted, TeletexString taken as Latin-1); with several CNs the last
 *         in DER order (the most specific).  At most 255 bytes: the product stores it behind a
 *         one-byte length.  No CN in the subject is a failure.
 *     2   subject distinguished name, RFC 2253 as libksba writes it (UTF-8, most specific RDN
 *         first, "CN=Tessera Test User,OU=Cards,O=Tessera Test,C=DE")
 *     3   issuer distinguished name, the same form
 *     4   serial number, upper-case hex of the INTEGER without leading zero bytes (the sign
 *         byte of DER): "F1E2D3C4B5A69788", a zero serial "00"
 *     5   issuer common name, as item 1 but with the full room of 256 bytes
 *     21  validity start, YYMMDDhhmmss (12 digits) when the certificate holds a UTCTime,
 *         YYYYMMDDhhmmss (14 digits) when it holds a GeneralizedTime
 *     22  validity end, same forms
 *   `reserved` may be null; when not, 0 is written to it.  Returns 0 on success; on failure a
 *   negative code (client/codes.h) and value and *value_length are left alone:
 *     -1 null cert, value_length or value, or cert_length 0;  -2 not a well-formed certificate
 *     (malformed or truncated DER, an element outside cert_length);  -3 unknown item;
 *     -4 no such value (no common name);  -5 value longer than its room;
 *     -7 libgcrypt or libksba older than built against, or out of memory.
 *
 * GetUsrPubKey(cert, key, key_length)
 *   The bare big-endian RSA modulus of the certificate's key, without a leading zero byte.
 *   *key_length is the room on entry and the length on return.  The certificate's extent is
 *   taken from its own outer length (30 xx, 30 81 xx, 30 82 xx xx, 30 83 .., 30 84 ..); the
 *   header is read a byte at a time and an extent above 65535 is refused before anything past
 *   the header is read.  Returns 0 on success; on failure key and *key_length are left alone:
 *     -1 a null pointer;  -2 not a well-formed certificate;  -5 room below the modulus length;
 *     -6 the key is not RSA (an EC certificate, say);  -7 as above.
 *
 * SoftWare_RSA_Publickey_Encrypt(data, exponent, exponent_length, modulus, modulus_length,
 *                                data_length)
 *   data := data ^ exponent mod modulus, all unsigned big-endian numbers.  data is the caller's
 *   buffer of data_length bytes, and the number is all of those bytes.  The result is written
 *   over the start of that buffer as exactly modulus_length bytes (leading zeros kept); bytes
 *   after the first modulus_length are left as they were.  So the buffer must be at least as
 *   long as the modulus: a number shorter than the modulus goes right-aligned, after leading
 *   zero bytes, into a buffer of modulus_length bytes.  A longer buffer is taken when its
 *   number is below the modulus, that is when its extra leading bytes are zero.
 *   Returns modulus_length, or 0 with nothing written when the input is refused: a null
 *   pointer, a length of 0 or above 512 bytes, a zero modulus, data_length below
 *   modulus_length (the result would not fit the buffer), or a number not below the modulus.
 *
 * libgcrypt: the library only calls gcry_check_version, once; it never finishes libgcrypt's
 * initialisation, installs handlers or uses secure memory, so it can share libgcrypt with an
 * application that does its own initialisation. */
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
