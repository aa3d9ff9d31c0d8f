// DigestInfo, PKCS #1 v1.5 blocks and the card byte order.
#pragma once

#include <cstdint>

namespace tessera {

inline constexpr std::uint32_t kSha1DigestSize = 20;
inline constexpr std::uint32_t kDigestInfoSize = 35;
inline constexpr std::uint32_t kRsaBlockSize = 128;

// selector 0 = SHA-1.  1 digest null, 2 capacity below 35, 0 done (*out_length = 35).
[[nodiscard]] std::int32_t EncodeDigestInfo(std::uint32_t selector, const std::uint8_t* digest,
                                            std::uint8_t* out, std::uint32_t* out_length);

// Block type 1 for a 128-byte modulus: 00 01 FF.. 00 content.  1 content null, 2 capacity
// below 128, 0 done (*block_length = 128).  Content longer than 117 bytes is refused with 1.
// The library has 1024-bit keys only, so the block is always 128 bytes.
[[nodiscard]] std::int32_t BuildSignatureBlock(const std::uint8_t* content,
                                               std::uint32_t content_length, std::uint8_t* block,
                                               std::uint32_t* block_length);

// destination[i] = source[length - 1 - i].  1 source null, 2 destination null or length 0,
// 4 capacity below length, 0 done (*destination_length = length).
[[nodiscard]] std::int32_t ReverseBytes(const std::uint8_t* source, std::uint32_t length,
                                        std::uint8_t* destination,
                                        std::uint32_t* destination_length);

}  // namespace tessera
