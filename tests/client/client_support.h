// Calls into Tessera_Client for the tests, with buffers sized exactly as the contract says so
// that AddressSanitizer sees any write past them.
#ifndef TESSERA_TESTS_CLIENT_SUPPORT_H
#define TESSERA_TESTS_CLIENT_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "codes.h"
#include "tessera/client_library.h"
#include "test_pki.h"

namespace tessera::client_test {

inline constexpr int32_t kItems[] = {1, 2, 3, 4, 5, 21, 22};

struct ItemResult {
    int32_t result = 0;
    std::string value;  // empty unless result is 0
};

// GetCertInfo into a heap buffer of exactly TESSERA_CLIENT_VALUE_ROOM bytes.
inline ItemResult CertItem(const uint8_t* der, uint32_t length, int32_t item) {
    std::vector<uint8_t> value(TESSERA_CLIENT_VALUE_ROOM, 0xEE);
    uint32_t value_length = 0xDEADBEEF;
    int32_t reserved = 0x55;
    ItemResult out;
    out.result = GetCertInfo(length, der, item, &reserved, &value_length, value.data());
    if (out.result == 0 && value_length <= value.size()) {
        out.value.assign(value.begin(), value.begin() + value_length);
    }
    return out;
}

inline ItemResult CertItem(const Bytes& der, int32_t item) {
    return CertItem(der.data(), static_cast<uint32_t>(der.size()), item);
}

struct KeyResult {
    int32_t result = 0;
    Bytes key;
};

// GetUsrPubKey with the product's room of 2000 bytes, as the certificate check uses it.
inline KeyResult PublicKey(const uint8_t* der, uint32_t room = 2000) {
    std::vector<uint8_t> key(room == 0 ? 1 : room, 0xEE);
    uint32_t key_length = room;
    KeyResult out;
    out.result = GetUsrPubKey(der, key.data(), &key_length);
    if (out.result == 0 && key_length <= room) {
        out.key.assign(key.begin(), key.begin() + key_length);
    }
    return out;
}

}  // namespace tessera::client_test

#endif
