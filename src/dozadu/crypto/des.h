// Single DES (FIPS 46-3) on one 8-byte block.
#pragma once

#include <cstdint>

namespace tessera {

// The library's own DES encryption, carried by the token edition (and compiled in both for
// testing).  Output may alias input; no key schedule survives a call; nothing is allocated.
void DesEncryptBlock(std::uint8_t out[8], const std::uint8_t in[8], const std::uint8_t key[8]);

// The DesEncrypt every secure-messaging step calls: the reader library's in the issuing
// edition, DesEncryptBlock in the token edition.  Argument order: output, input, key.
void DesEncrypt(std::uint8_t out[8], const std::uint8_t in[8], const std::uint8_t key[8]);

}  // namespace tessera
