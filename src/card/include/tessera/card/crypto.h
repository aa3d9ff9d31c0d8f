// The card's cryptography, all from libgcrypt: single DES on blocks, the secure-messaging MAC,
// RSA key generation and the private-key operation, SHA-256 for the card file's checksum.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "tessera/card/bytes.h"
#include "tessera/card/card_image.h"

namespace tessera::card::crypto {

// Initialises libgcrypt once unless the application already did.
void EnsureInitialised();

Key8 DesEncrypt(const Key8& key, const Key8& block);
Key8 DesDecrypt(const Key8& key, const Key8& block);

// ISO/IEC 9797-1 MAC algorithm 1 with padding method 2: single-DES CBC-MAC, IV zero, 0x80 and
// zeros always appended.  Returns the whole last chaining block.
Key8 CbcMac(const Key8& key, std::span<const uint8_t> data);

// A fresh 1024-bit key pair with exponent 65537; nullopt when libgcrypt fails.
std::optional<RsaKeyPair> GenerateRsaKey();

// base^exponent mod modulus, as a big-endian number of exactly modulus.size() bytes.
Bytes ModPow(std::span<const uint8_t> base, std::span<const uint8_t> exponent,
             std::span<const uint8_t> modulus);

// Big-endian comparison of two magnitudes (leading zeros ignored): <0, 0, >0.
int CompareMagnitude(std::span<const uint8_t> a, std::span<const uint8_t> b);

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);

}  // namespace tessera::card::crypto
