// DES decryption of one block, for tests that check the library's encryption against its
// inverse.  The library itself only ever encrypts.
#pragma once

#include <cstdint>

namespace tessera::testing {

void DesDecryptBlock(std::uint8_t out[8], const std::uint8_t in[8], const std::uint8_t key[8]);

}  // namespace tessera::testing
