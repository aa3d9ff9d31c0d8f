// The base library's certificate and key parsing: every field of GetCertInfo and the modulus of
// GetUsrPubKey, over any bytes, with value and key rooms around the real sizes.
//
// Input: one byte of choices, then the certificate.
//   bits 0-1  the room of GetUsrPubKey's key buffer: 0, 127, 128, 512 bytes
// The certificate lies in a buffer exactly as long as its outer header announces (at least the
// input's length, at most the 65535 the library accepts), which is what a caller vouches for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_stream.h"
#include "tessera/client_library.h"

namespace {

constexpr std::uint8_t kCanary = 0xA5;

// What GetUsrPubKey may read: the outer element as its header announces it.
std::size_t Extent(const std::vector<std::uint8_t>& der) {
    if (der.size() < 2 || der[0] != 0x30) {
        return 0;
    }
    const std::uint8_t first = der[1];
    if (first < 0x80) {
        return first + 2u;
    }
    const std::size_t count = first & 0x7F;
    if (count == 0 || count > 4 || der.size() < 2 + count) {
        return 0;
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        length = length << 8 | der[2 + i];
    }
    return length > 0xFFFF ? 0 : 2 + count + length;
}

void Fail(const char* what) {
    std::fprintf(stderr, "client fuzz: %s\n", what);
    std::abort();
}

void CheckCanary(const std::vector<std::uint8_t>& buffer, std::size_t from, const char* what) {
    for (std::size_t i = from; i < buffer.size(); ++i) {
        if (buffer[i] != kCanary) {
            Fail(what);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessera::fuzz::ByteStream in(data, size);
    const std::uint8_t choices = in.Byte();
    std::vector<std::uint8_t> cert = in.Take(size);
    const std::uint32_t cert_length = static_cast<std::uint32_t>(cert.size());

    static constexpr std::int32_t kItems[] = {0, 1, 2, 3, 4, 5, 6, 20, 21, 22, 23, -1};
    for (const std::int32_t item : kItems) {
        std::vector<std::uint8_t> value(TESSERA_CLIENT_VALUE_ROOM, kCanary);
        std::uint32_t value_length = 0x5A5A5A5A;
        std::int32_t reserved = 7;
        const std::int32_t result = GetCertInfo(cert_length, cert.empty() ? nullptr : cert.data(),
                                                item, &reserved, &value_length, value.data());
        if (result == 0) {
            if (value_length > TESSERA_CLIENT_VALUE_ROOM) {
                Fail("GetCertInfo claims a value longer than its room");
            }
            if (item == 1 && value_length > 255) {
                Fail("a subject common name above 255 bytes");
            }
            CheckCanary(value, value_length, "GetCertInfo wrote past the value it returned");
        } else {
            if (value_length != 0x5A5A5A5A) {
                Fail("GetCertInfo failed and changed the value length");
            }
            CheckCanary(value, 0, "GetCertInfo failed and wrote the value");
        }
    }

    static constexpr std::uint32_t kRooms[] = {0, 127, 128, 512};
    const std::uint32_t room = kRooms[choices & 3];
    std::vector<std::uint8_t> whole = cert;
    whole.resize(std::max<std::size_t>({whole.size(), Extent(cert), 6}), 0);
    std::vector<std::uint8_t> key(room, kCanary);
    std::uint32_t key_length = room;
    const std::int32_t result = GetUsrPubKey(whole.data(), key.data(), &key_length);
    if (result == 0) {
        if (key_length > room || key_length == 0) {
            Fail("GetUsrPubKey returned a length outside its room");
        }
        if (key[0] == 0) {
            Fail("GetUsrPubKey returned a modulus with a leading zero byte");
        }
        CheckCanary(key, key_length, "GetUsrPubKey wrote past the modulus");
    } else {
        if (key_length != room) {
            Fail("GetUsrPubKey failed and changed the key length");
        }
        CheckCanary(key, 0, "GetUsrPubKey failed and wrote the key");
    }
    return 0;
}
