// Status words the library tells apart (ISO/IEC 7816-4).
#pragma once

#include <cstdint>

namespace tessera {

using StatusWord = std::uint32_t;

inline constexpr StatusWord kSwOk = 0x9000;
inline constexpr StatusWord kSwWarning = 0x6200;        // warning, no information given
inline constexpr StatusWord kSwBlocked = 0x6983;        // authentication method blocked
inline constexpr std::uint32_t kSw1MoreData = 0x61;     // response bytes still available
inline constexpr std::uint32_t kSw1WrongLength = 0x6C;  // wrong Le; SW2 is the exact length

inline constexpr std::uint32_t Sw1(StatusWord sw) {
    return (sw >> 8) & 0xFF;
}
inline constexpr std::uint32_t Sw2(StatusWord sw) {
    return sw & 0xFF;
}

// SELECT counts 9000 and 61xx as success; no GET RESPONSE is sent.
inline constexpr bool SelectSucceeded(StatusWord sw) {
    return sw == kSwOk || (sw & 0xFF00) == (kSw1MoreData << 8);
}

}  // namespace tessera
