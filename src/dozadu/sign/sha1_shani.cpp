// SHA-1 compression with the x86 SHA extensions (SHA1RNDS4, SHA1NEXTE, SHA1MSG1, SHA1MSG2),
// any number of 64-byte blocks per call.  Compiled only for x86 and x86-64; the target
// attribute enables the instructions for this function alone, so the file needs no flags of
// its own and the rest of the library still runs on processors without them.  sign/sha1.cpp
// calls it only after CPUID has reported SHA, SSE4.1 and SSSE3.
#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "sign/sha1_compress.h"

// 32-bit x86 has only eight XMM registers, so the compiler spills some to the stack and uses
// them as SSE memory operands, which must be 16-byte aligned; a 32-bit Windows caller
// guarantees only 4.  The function therefore realigns its own frame there.
#if defined(__i386__)
#define TESSERA_SHA1_REALIGN __attribute__((force_align_arg_pointer))
#else
#define TESSERA_SHA1_REALIGN
#endif

namespace tessera::sha1_detail {

namespace {

__attribute__((target("sha,sse4.1,ssse3"))) inline __m128i LoadBlockWords(const std::uint8_t* p,
                                                                          __m128i byte_swap) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap);
}

}  // namespace

// Four rounds of group g (0..3) with the message words in `m`.  e_next receives the current
// ABCD for the following SHA1NEXTE.  The rounds and message-schedule steps are interleaved as
// in Intel's reference sequence.
#define TESSERA_SHA1_ROUNDS(e_in, e_next, m, g) \
    (e_in) = _mm_sha1nexte_epu32((e_in), (m));  \
    (e_next) = abcd;                            \
    abcd = _mm_sha1rnds4_epu32(abcd, (e_in), (g))

TESSERA_SHA1_REALIGN __attribute__((target("sha,sse4.1,ssse3"))) void CompressShaNi(
    std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    // ABCD with A in the top lane; E in the top lane of its own register.
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i e1;

    for (; count != 0; --count, blocks += 64) {
        const __m128i abcd_saved = abcd;
        const __m128i e_saved = e0;

        // Rounds 0-3
        __m128i m0 = LoadBlockWords(blocks, byte_swap);
        e0 = _mm_add_epi32(e0, m0);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        // Rounds 4-7
        __m128i m1 = LoadBlockWords(blocks + 16, byte_swap);
        TESSERA_SHA1_ROUNDS(e1, e0, m1, 0);
        m0 = _mm_sha1msg1_epu32(m0, m1);
        // Rounds 8-11
        __m128i m2 = LoadBlockWords(blocks + 32, byte_swap);
        TESSERA_SHA1_ROUNDS(e0, e1, m2, 0);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // Rounds 12-15
        __m128i m3 = LoadBlockWords(blocks + 48, byte_swap);
        m0 = _mm_sha1msg2_epu32(m0, m3);
        TESSERA_SHA1_ROUNDS(e1, e0, m3, 0);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);
        // Rounds 16-19
        m1 = _mm_sha1msg2_epu32(m1, m0);
        TESSERA_SHA1_ROUNDS(e0, e1, m0, 0);
        m3 = _mm_sha1msg1_epu32(m3, m0);
        m2 = _mm_xor_si128(m2, m0);
        // Rounds 20-23
        m2 = _mm_sha1msg2_epu32(m2, m1);
        TESSERA_SHA1_ROUNDS(e1, e0, m1, 1);
        m0 = _mm_sha1msg1_epu32(m0, m1);
        m3 = _mm_xor_si128(m3, m1);
        // Rounds 24-27
        m3 = _mm_sha1msg2_epu32(m3, m2);
        TESSERA_SHA1_ROUNDS(e0, e1, m2, 1);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // Rounds 28-31
        m0 = _mm_sha1msg2_epu32(m0, m3);
        TESSERA_SHA1_ROUNDS(e1, e0, m3, 1);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);
        // Rounds 32-35
        m1 = _mm_sha1msg2_epu32(m1, m0);
        TESSERA_SHA1_ROUNDS(e0, e1, m0, 1);
        m3 = _mm_sha1msg1_epu32(m3, m0);
        m2 = _mm_xor_si128(m2, m0);
        // Rounds 36-39
        m2 = _mm_sha1msg2_epu32(m2, m1);
        TESSERA_SHA1_ROUNDS(e1, e0, m1, 1);
        m0 = _mm_sha1msg1_epu32(m0, m1);
        m3 = _mm_xor_si128(m3, m1);
        // Rounds 40-43
        m3 = _mm_sha1msg2_epu32(m3, m2);
        TESSERA_SHA1_ROUNDS(e0, e1, m2, 2);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // Rounds 44-47
        m0 = _mm_sha1msg2_epu32(m0, m3);
        TESSERA_SHA1_ROUNDS(e1, e0, m3, 2);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);
        // Rounds 48-51
        m1 = _mm_sha1msg2_epu32(m1, m0);
        TESSERA_SHA1_ROUNDS(e0, e1, m0, 2);
        m3 = _mm_sha1msg1_epu32(m3, m0);
        m2 = _mm_xor_si128(m2, m0);
        // Rounds 52-55
        m2 = _mm_sha1msg2_epu32(m2, m1);
        TESSERA_SHA1_ROUNDS(e1, e0, m1, 2);
        m0 = _mm_sha1msg1_epu32(m0, m1);
        m3 = _mm_xor_si128(m3, m1);
        // Rounds 56-59
        m3 = _mm_sha1msg2_epu32(m3, m2);
        TESSERA_SHA1_ROUNDS(e0, e1, m2, 2);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
        // Rounds 60-63
        m0 = _mm_sha1msg2_epu32(m0, m3);
        TESSERA_SHA1_ROUNDS(e1, e0, m3, 3);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);
        // Rounds 64-67
        m1 = _mm_sha1msg2_epu32(m1, m0);
        TESSERA_SHA1_ROUNDS(e0, e1, m0, 3);
        m3 = _mm_sha1msg1_epu32(m3, m0);
        m2 = _mm_xor_si128(m2, m0);
        // Rounds 68-71
        m2 = _mm_sha1msg2_epu32(m2, m1);
        TESSERA_SHA1_ROUNDS(e1, e0, m1, 3);
        m3 = _mm_xor_si128(m3, m1);
        // Rounds 72-75
        m3 = _mm_sha1msg2_epu32(m3, m2);
        TESSERA_SHA1_ROUNDS(e0, e1, m2, 3);
        // Rounds 76-79
        TESSERA_SHA1_ROUNDS(e1, e0, m3, 3);

        // Add this block's result to the chaining value.
        e0 = _mm_sha1nexte_epu32(e0, e_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef TESSERA_SHA1_ROUNDS
#undef TESSERA_SHA1_REALIGN

}  // namespace tessera::sha1_detail

#endif  // x86
