// SHA-1 compression (FIPS 180-1), portable C++: any number of 64-byte blocks per call.
#include <cstddef>
#include <cstdint>

#include "sign/sha1_compress.h"

namespace tessera::sha1_detail {

namespace {

// Callers pass only 1, 5 and 30; a shift count of 0 would make the right shift by 32 undefined.
inline std::uint32_t Rotl(std::uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// Assembles the word most significant byte first whatever the host order, so the bytes 01 02 03 04
// give 0x01020304.
inline std::uint32_t LoadBe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

}  // namespace

// The schedule lives in a 16-word ring: W[t] for t >= 16 overwrites W[t - 16].
#define TESSERA_SHA1_W(t) \
    (w[(t)&15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Only e and b change. Instead of shifting the five variables down after each step, the next step
// is called with the roles rotated, so the new e acts as a and the rotated b acts as c.
#define TESSERA_SHA1_STEP(a, b, c, d, e, f, k, wt) \
    do {                                           \
        (e) += Rotl(a, 5) + (f) + (k) + (wt);      \
        (b) = Rotl(b, 30);                         \
    } while (0)
// Choose: for each bit, c where b is 1 and d where b is 0. For example b=1 gives d^(c^d)=c, and
// b=0 gives d.
#define TESSERA_SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define TESSERA_SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Majority: a bit is set when at least two of b, c and d have it set.
#define TESSERA_SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Five steps rotate the roles of a..e back to where they started.
#define TESSERA_SHA1_FIVE(F, k, t, W)                            \
    TESSERA_SHA1_STEP(a, b, c, d, e, F(b, c, d), k, W((t) + 0)); \
    TESSERA_SHA1_STEP(e, a, b, c, d, F(a, b, c), k, W((t) + 1)); \
    TESSERA_SHA1_STEP(d, e, a, b, c, F(e, a, b), k, W((t) + 2)); \
    TESSERA_SHA1_STEP(c, d, e, a, b, F(d, e, a), k, W((t) + 3)); \
    TESSERA_SHA1_STEP(b, c, d, e, a, F(c, d, e), k, W((t) + 4))
// Rounds 0 to 15 take the loaded message words as they are, with no schedule step.
#define TESSERA_SHA1_W0(t) (w[t])

// Updates state in place, block after block. blocks must hold 64*count bytes, and a count of 0
// leaves state unchanged.
void CompressPortable(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count) {
    std::uint32_t w[16];
    for (; count != 0; --count, blocks += 64) {
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBe32(blocks + 4 * i);
        }
        std::uint32_t a = state[0];
        std::uint32_t b = state[1];
        std::uint32_t c = state[2];
        std::uint32_t d = state[3];
        std::uint32_t e = state[4];

        TESSERA_SHA1_FIVE(TESSERA_SHA1_F1, 0x5A827999u, 0, TESSERA_SHA1_W0);
        TESSERA_SHA1_FIVE(TESSERA_SHA1_F1, 0x5A827999u, 5, TESSERA_SHA1_W0);
        TESSERA_SHA1_FIVE(TESSERA_SHA1_F1, 0x5A827999u, 10, TESSERA_SHA1_W0);
        // Round 15 still uses a loaded word. Rounds 16 to 19 begin overwriting the ring, which is
        // why this group of five is written out step by step.
        TESSERA_SHA1_STEP(a, b, c, d, e, TESSERA_SHA1_F1(b, c, d), 0x5A827999u, w[15]);
        TESSERA_SHA1_STEP(e, a, b, c, d, TESSERA_SHA1_F1(a, b, c), 0x5A827999u, TESSERA_SHA1_W(16));
        TESSERA_SHA1_STEP(d, e, a, b, c, TESSERA_SHA1_F1(e, a, b), 0x5A827999u, TESSERA_SHA1_W(17));
        TESSERA_SHA1_STEP(c, d, e, a, b, TESSERA_SHA1_F1(d, e, a), 0x5A827999u, TESSERA_SHA1_W(18));
        TESSERA_SHA1_STEP(b, c, d, e, a, TESSERA_SHA1_F1(c, d, e), 0x5A827999u, TESSERA_SHA1_W(19));

        // Rounds 20 to 39 use parity. Rounds 60 to 79 reuse it with the fourth constant.
        TESSERA_SHA1_FIVE(TESSERA_SHA1_F2, 0x6ED9EBA1u, 20, TESSERA_SHA1_W);
        TESSERA_SHA1_FIVE(TESSERA_SHA1_F2, 0x6ED9EBA1u, 25, TESSERA_SHA1_W);
        TESSERA_SHA1_FIVE(TESSERA_SHA1_F2, 0x6ED9EBA1u, 30, TESSERA_SHA1_W);
        TESSERA_SHA1_FIVE(TESSERA_SHA1_F2, 0x6ED9EBA1u, 35, TESSERA_SHA1_W);

        TESSERA_SHA1_FIVE(TESSERA_SHA1_F3, 0x8F1BBCDCu, 40, TESSERA_SHA1_W);
        TESSERA_SHA1_FIVE(TESSERA_SHA1_F3, 0x8F1BBCDCu, 45, TESSERA_SHA1_W);
        TESSERA_SHA1_FIVE(TESSERA_SHA1_F3, 0x8F1BBCDCu, 50, TESSERA_SHA1_W);
        TESSERA_SHA1_FIVE(TESSERA_SHA1_F3, 0x8F1BBCDCu, 55, TESSERA_SHA1_W);

        TESSERA_SHA1_FIVE(TESSERA_SHA1_F2, 0xCA62C1D6u, 60, TESSERA_SHA1_W);
        TESSERA_SHA1_FIVE(TESSERA_SHA1_F2, 0xCA62C1D6u, 65, TESSERA_SHA1_W);
        TESSERA_SHA1_FIVE(TESSERA_SHA1_F2, 0xCA62C1D6u, 70, TESSERA_SHA1_W);
        TESSERA_SHA1_FIVE(TESSERA_SHA1_F2, 0xCA62C1D6u, 75, TESSERA_SHA1_W);

        // The block's result is added to the chaining value modulo 2^32 before the next block.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#undef TESSERA_SHA1_W
#undef TESSERA_SHA1_W0
#undef TESSERA_SHA1_STEP
#undef TESSERA_SHA1_F1
#undef TESSERA_SHA1_F2
#undef TESSERA_SHA1_F3
#undef TESSERA_SHA1_FIVE

}  // namespace tessera::sha1_detail
