/*
 * Exposes the DES circuit's Crypt, instantiated with false, as a one-block call for tests.
 */
#include "des_decrypt.h"

#include "crypto/des_circuit.h"

namespace tessera::testing {

void DesDecryptBlock(std::uint8_t out[8], const std::uint8_t in[8], const std::uint8_t key[8]) {
    des_detail::Crypt<false>(out, in, key);
}

}  // namespace tessera::testing
