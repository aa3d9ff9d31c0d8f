// DigestInfo, the PKCS #1 v1.5 block of type 1 and the card byte order.
#include "sign/pkcs1.h"

#include <cstring>

namespace tessera {

namespace {

// DER of the SHA-1 AlgorithmIdentifier (NULL parameters) and the OCTET STRING header of the
// 20-byte digest.
constexpr std::uint8_t kSha1DigestInfoPrefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                                    0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
static_assert(sizeof kSha1DigestInfoPrefix + kSha1DigestSize == kDigestInfoSize);

// 00 01, at least eight FF bytes, 00: the most content a 128-byte block can carry.
constexpr std::uint32_t kMaxBlockContent = kRsaBlockSize - 11;

}  // namespace

std::int32_t EncodeDigestInfo(std::uint32_t selector, const std::uint8_t* digest, std::uint8_t* out,
                              std::uint32_t* out_length) {
    if (digest == nullptr) {
        return 1;
    }
    // Only selector 0 (SHA-1) is defined; any other has no encoding, so no room is enough.
    if (selector != 0 || out == nullptr || out_length == nullptr || *out_length < kDigestInfoSize) {
        return 2;
    }
    std::memcpy(out, kSha1DigestInfoPrefix, sizeof kSha1DigestInfoPrefix);
    std::memcpy(out + sizeof kSha1DigestInfoPrefix, digest, kSha1DigestSize);
    *out_length = kDigestInfoSize;
    return 0;
}

std::int32_t BuildSignatureBlock(const std::uint8_t* content, std::uint32_t content_length,
                                 std::uint8_t* block, std::uint32_t* block_length) {
    if (content == nullptr) {
        return 1;
    }
    if (block == nullptr || block_length == nullptr || *block_length < kRsaBlockSize) {
        return 2;
    }
    if (content_length > kMaxBlockContent) {
        return 1;
    }
    const std::uint32_t separator = kRsaBlockSize - content_length - 1;
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, separator - 2);
    block[separator] = 0x00;
    if (content_length != 0) {
        std::memcpy(block + separator + 1, content, content_length);
    }
    *block_length = kRsaBlockSize;
    return 0;
}

std::int32_t ReverseBytes(const std::uint8_t* source, std::uint32_t length,
                          std::uint8_t* destination, std::uint32_t* destination_length) {
    if (source == nullptr) {
        return 1;
    }
    if (destination == nullptr || length == 0) {
        return 2;
    }
    if (destination_length == nullptr || *destination_length < length) {
        return 4;
    }
    if (destination == source) {
        // Not a use the library makes, but harmless to get right: reverse in place.
        for (std::uint32_t i = 0, j = length - 1; i < j; ++i, --j) {
            const std::uint8_t t = destination[i];
            destination[i] = destination[j];
            destination[j] = t;
        }
    } else {
        for (std::uint32_t i = 0; i < length; ++i) {
            destination[i] = source[length - 1 - i];
        }
    }
    *destination_length = length;
    return 0;
}

}  // namespace tessera
