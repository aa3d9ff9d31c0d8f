/*
 * Encrypts one DES block by the constant-time circuit's encrypting instance.
 */
#include "crypto/des.h"

#include "crypto/des_circuit.h"

namespace tessera {

void DesEncryptBlock(std::uint8_t out[8], const std::uint8_t in[8], const std::uint8_t key[8]) {
    des_detail::Crypt<true>(out, in, key);
}

}  // namespace tessera
