// SHA-1 (FIPS 180-1) on caller-owned state.  No allocation; the context lives on the caller's
// stack.  Whole 64-byte blocks are compressed straight from the caller's buffer.
#pragma once

#include <cstdint>

#include "sign/sha1_compress.h"

namespace tessera {

struct Sha1Context {
    std::uint32_t bit_count_low;       // message bits hashed so far, low word
    std::uint32_t bit_count_high;      // high word
    std::uint32_t h[5];                // chaining words H0..H4
    std::uint8_t buffer[64];           // (bit_count_low / 8) % 64 bytes not yet compressed
    sha1_detail::CompressFn compress;  // the compression path, chosen by Sha1Init
};

void Sha1Init(Sha1Context* context);
void Sha1Update(Sha1Context* context, const std::uint8_t* data, std::uint32_t length);
void Sha1Final(Sha1Context* context, std::uint8_t digest[20]);

// One-shot digest.  Results, tested in this order: 1 data null, 3 digest null, 2 length 0,
// 4 capacity below 20, 0 done (*digest_length = 20).
[[nodiscard]] std::int32_t DigestData(const std::uint8_t* data, std::uint32_t length,
                                      std::uint8_t* digest, std::uint32_t* digest_length);

}  // namespace tessera
