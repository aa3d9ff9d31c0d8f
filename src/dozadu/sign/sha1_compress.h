// The two SHA-1 compression functions and the CPU check that chooses between them.  Both take
// a block count; whole blocks go to them straight from the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#define TESSERA_SHA1_X86 1
#endif

namespace tessera::sha1_detail {

using CompressFn = void (*)(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count);

void CompressPortable(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count);
#if defined(TESSERA_SHA1_X86)
void CompressShaNi(std::uint32_t state[5], const std::uint8_t* blocks, std::size_t count);
#endif

// True when the CPU has the SHA extensions (and SSSE3, SSE4.1); CPUID is asked once.
[[nodiscard]] bool ShaNiDetected();

}  // namespace tessera::sha1_detail
