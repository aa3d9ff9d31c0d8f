// An independent secure-messaging reference for tests, on libgcrypt's DES: the expected bytes
// of every wrapped command are computed here, not by the library.
#pragma once

#include <gcrypt.h>

#include <cstring>
#include <vector>

#include "product.h"

namespace tessera::test {

inline Bytes DesEcb(const Bytes& key, const Bytes& data) {
    gcry_cipher_hd_t cipher = nullptr;
    gcry_cipher_open(&cipher, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0);
    gcry_cipher_ctl(cipher, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
    gcry_cipher_setkey(cipher, key.data(), 8);
    Bytes out(data.size());
    gcry_cipher_encrypt(cipher, out.data(), out.size(), data.data(), data.size());
    gcry_cipher_close(cipher);
    return out;
}

// ISO/IEC 9797-1 MAC algorithm 1, padding method 2, single DES, as CBC with a zero IV.
inline Bytes CbcMac4(const Bytes& key, Bytes data) {
    data.push_back(0x80);
    while (data.size() % 8 != 0)
        data.push_back(0x00);
    gcry_cipher_hd_t cipher = nullptr;
    gcry_cipher_open(&cipher, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_CBC, 0);
    gcry_cipher_ctl(cipher, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
    gcry_cipher_setkey(cipher, key.data(), 8);
    const uint8_t iv[8] = {};
    gcry_cipher_setiv(cipher, iv, 8);
    Bytes out(data.size());
    gcry_cipher_encrypt(cipher, out.data(), out.size(), data.data(), data.size());
    gcry_cipher_close(cipher);
    return Bytes(out.end() - 8, out.end() - 4);
}

// The wrapped form of header (5 bytes) + plain data under a session key.
inline Bytes Wrapped(const Bytes& session_key, const Bytes& header, const Bytes& data) {
    Bytes out(header.begin(), header.begin() + 5);
    Bytes encrypted;
    if (!data.empty()) {
        Bytes plain{static_cast<uint8_t>(data.size())};
        plain.insert(plain.end(), data.begin(), data.end());
        if (plain.size() % 8 != 0) {
            plain.push_back(0x80);
            while (plain.size() % 8 != 0)
                plain.push_back(0x00);
        }
        encrypted = DesEcb(session_key, plain);
        out[4] = static_cast<uint8_t>(encrypted.size());
    }
    out[4] = static_cast<uint8_t>(out[4] + 4);
    out.insert(out.end(), encrypted.begin(), encrypted.end());
    const Bytes mac = CbcMac4(session_key, out);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

}  // namespace tessera::test
