// RSA encryption on the host and decryption on the card (token edition).
#pragma once

#include <cstdint>

namespace tessera {

// 00 02 | 125-L non-zero random bytes from the card | 00 | plaintext (L).  0, 20, or the
// non-zero result of drawing the random bytes.
[[nodiscard]] std::int32_t BuildEncryptionBlock(std::int32_t handle, const std::uint8_t* plaintext,
                                                std::uint32_t length, std::uint8_t* block,
                                                std::uint32_t capacity);

// The offset of the plaintext in a 128-byte type-2 block (00 02, at least eight non-zero
// padding bytes, 00), or 0 when the block is not one.  Runs in constant time: no branch and no
// memory access depends on the block's bytes.
[[nodiscard]] std::uint32_t FindEncryptionPlaintext(const std::uint8_t* block);

// The card's decryption of a 128-byte big-endian ciphertext, unpadded into `out` (room at least
// 128).  `block` (200 bytes) receives the decrypted block; the caller wipes it.  0, 540, 730.
[[nodiscard]] std::int32_t DecryptOnCard(std::int32_t handle, const std::uint8_t* ciphertext,
                                         std::uint8_t* block, std::uint8_t* out,
                                         std::uint32_t* out_length);

}  // namespace tessera
