// RSA encryption on the host and decryption on the card (token edition).
#pragma once

#include <cstdint>

#include "session/result.h"

namespace tessera {

inline constexpr std::uint32_t kMaxPlaintext = 117;

// 00 02 | 125-L non-zero random bytes from the card | 00 | plaintext (L).  kOk, kArgRange, or
// the failure of drawing the random bytes.
[[nodiscard]] Result BuildEncryptionBlock(std::int32_t handle, const std::uint8_t* plaintext,
                                          std::uint32_t length, std::uint8_t* block,
                                          std::uint32_t capacity);

// Encrypts on the host under `modulus` (128 bytes, exponent 65537) with padding from the card;
// `out` has room for 128 bytes.  kOk with *out_length 128, kArgRange for a modulus the block
// does not lie below, or the failure of drawing the padding.
[[nodiscard]] Result EncryptForCard(std::int32_t handle, const std::uint8_t* modulus,
                                    const std::uint8_t* plaintext, std::uint32_t length,
                                    std::uint8_t* out, std::uint32_t* out_length);

// The offset of the plaintext in a 128-byte type-2 block (00 02, at least eight non-zero
// padding bytes, 00), or 0 when the block is not one.  Runs in constant time: no branch and no
// memory access depends on the block's bytes.
[[nodiscard]] std::uint32_t FindEncryptionPlaintext(const std::uint8_t* block);

// The card's decryption of a 128-byte big-endian ciphertext, unpadded into `out` (room at least
// 128) after the application PIN.  kOk, kWarning, kAppPinRefused, kReverseFailed (any
// malformed block), kDecryptCommandFailed.
[[nodiscard]] Result DecryptOnCard(std::int32_t handle, const std::uint8_t* ciphertext,
                                   std::uint8_t* out, std::uint32_t* out_length);

}  // namespace tessera
