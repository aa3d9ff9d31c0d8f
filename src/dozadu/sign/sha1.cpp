// SHA-1 (FIPS 180-1): the incremental layer, the one-shot DigestData and the choice of the
// compression path.  The compression functions themselves are in sha1_portable.cpp and
// sha1_shani.cpp (x86 SHA extensions); both take a block count, and whole blocks go to them
// straight from the caller's buffer.
#include "sign/sha1.h"

#include <cstddef>
#include <cstring>

#if defined(TESSERA_SHA1_X86)
#include <cpuid.h>
#endif

namespace tessera {

namespace {

bool DetectShaNi() {
#if defined(TESSERA_SHA1_X86)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_max(0, nullptr) < 7) {
        return false;
    }
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool sha = (ebx & (1u << 29)) != 0;  // CPUID.(EAX=7,ECX=0):EBX.SHA[bit 29]
    return ssse3 && sse41 && sha;
#else
    return false;
#endif
}

sha1_detail::CompressFn Compressor() {
#if defined(TESSERA_SHA1_X86)
    if (sha1_detail::ShaNiDetected()) {
        return sha1_detail::CompressShaNi;
    }
#endif
    return sha1_detail::CompressPortable;
}

void StoreBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

namespace sha1_detail {

// CPUID is asked once, at the first use.  The function-local static makes that first
// initialisation thread-safe; two threads racing on it would compute the same value anyway.
bool ShaNiDetected() {
    static const bool available = DetectShaNi();
    return available;
}

}  // namespace sha1_detail

void Sha1Init(Sha1Context* context) {
    context->compress = Compressor();
    context->bit_count_low = 0;
    context->bit_count_high = 0;
    context->h[0] = 0x67452301u;
    context->h[1] = 0xEFCDAB89u;
    context->h[2] = 0x98BADCFEu;
    context->h[3] = 0x10325476u;
    context->h[4] = 0xC3D2E1F0u;
}

void Sha1Update(Sha1Context* context, const std::uint8_t* data, std::uint32_t length) {
    if (length == 0) {
        return;
    }
    const std::uint32_t buffered = (context->bit_count_low >> 3) & 63;
    const std::uint32_t added_low = length << 3;
    context->bit_count_low += added_low;
    if (context->bit_count_low < added_low) {
        ++context->bit_count_high;
    }
    context->bit_count_high += length >> 29;

    const sha1_detail::CompressFn compress = context->compress;
    if (buffered != 0) {
        const std::uint32_t fill = 64 - buffered;
        if (length < fill) {
            std::memcpy(context->buffer + buffered, data, length);
            return;
        }
        std::memcpy(context->buffer + buffered, data, fill);
        compress(context->h, context->buffer, 1);
        data += fill;
        length -= fill;
    }
    const std::uint32_t blocks = length / 64;
    if (blocks != 0) {
        compress(context->h, data, blocks);
        data += static_cast<std::size_t>(blocks) * 64;
        length -= blocks * 64;
    }
    if (length != 0) {
        std::memcpy(context->buffer, data, length);
    }
}

void Sha1Final(Sha1Context* context, std::uint8_t digest[20]) {
    // The padding of FIPS 180-1: 0x80, zeros up to 56 bytes modulo 64, the 64-bit bit count.
    // It is written into the block buffer directly rather than fed through Sha1Update, which
    // gives the same blocks.
    std::uint32_t buffered = (context->bit_count_low >> 3) & 63;
    const sha1_detail::CompressFn compress = context->compress;
    context->buffer[buffered++] = 0x80;
    if (buffered > 56) {
        std::memset(context->buffer + buffered, 0, 64 - buffered);
        compress(context->h, context->buffer, 1);
        buffered = 0;
    }
    std::memset(context->buffer + buffered, 0, 56 - buffered);
    StoreBe32(context->buffer + 56, context->bit_count_high);
    StoreBe32(context->buffer + 60, context->bit_count_low);
    compress(context->h, context->buffer, 1);
    for (int i = 0; i < 5; ++i) {
        StoreBe32(digest + 4 * i, context->h[i]);
    }
}

std::int32_t DigestData(const std::uint8_t* data, std::uint32_t length, std::uint8_t* digest,
                        std::uint32_t* digest_length) {
    if (data == nullptr) {
        return 1;
    }
    if (digest == nullptr) {
        return 3;
    }
    if (length == 0) {
        return 2;
    }
    if (digest_length == nullptr || *digest_length < 20) {
        return 4;
    }
    Sha1Context context;
    Sha1Init(&context);
    Sha1Update(&context, data, length);
    Sha1Final(&context, digest);
    *digest_length = 20;
    return 0;
}

}  // namespace tessera
