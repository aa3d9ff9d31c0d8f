// Host-side verification of a PKCS #1 v1.5 SHA-1 signature.
#pragma once

#include <cstdint>

#include "session/result.h"

namespace tessera {

// The key in this edition's form: the 140-byte DER RSAPublicKey (issuing) or the bare modulus
// (token).  kOk for a signature that holds; kKeyTooShort, kArgFirst, kArgSecond, kArgRange,
// kHashFailed, kDigestInfoFailed, kBlockFailed, kSignatureMismatch.
[[nodiscard]] Result VerifySignedData(const std::uint8_t* key, std::uint32_t key_length,
                                      const std::uint8_t* data, std::uint32_t length,
                                      const std::uint8_t* signature,
                                      std::uint32_t signature_length);

// The same over a caller's SHA-1 digest and a bare modulus (token edition); kArgRange for a
// digest that is not 20 bytes.
[[nodiscard]] Result VerifyDigest(const std::uint8_t* modulus, std::uint32_t modulus_length,
                                  const std::uint8_t* digest, std::uint32_t digest_length,
                                  const std::uint8_t* signature, std::uint32_t signature_length);

// Issuing edition's key form: modulus from bytes 7..134; the exponent is always 65537, given as
// 00 01 00 01.  1 key shorter than 140 bytes, 2 a buffer too small, 0 done.
[[nodiscard]] std::int32_t ParsePublicKey(const std::uint8_t* key, std::uint32_t key_length,
                                          std::uint8_t* modulus, std::uint32_t* modulus_length,
                                          std::uint8_t* exponent, std::uint32_t* exponent_length);

}  // namespace tessera
