#include "hex.h"

#include <cstring>

namespace tessera::testing {
namespace {

std::uint8_t DigitValue(char c) {
    // Up to '9' the digit itself, up to 'F' the upper-case letters, anything else is read as
    // a lower-case letter.  Wraps modulo 256 like the byte it feeds.
    const auto code = static_cast<std::uint8_t>(c);
    if (code <= '9') {
        return static_cast<std::uint8_t>(code - 0x30);
    }
    if (code <= 'F') {
        return static_cast<std::uint8_t>(code - 0x37);
    }
    return static_cast<std::uint8_t>(code - 0x57);
}

}  // namespace

void HexToBytes(char* text, std::uint32_t* count) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    const std::size_t n = std::strlen(text);
    // The j-th byte overwrites position j, which the pair at 2j and 2j+1 has already been read
    // from, so the conversion can run in place.  An odd count pairs the last digit with the
    // terminator.
    std::uint8_t j = 0;
    for (std::size_t i = 0; i < n; i += 2) {
        const std::uint8_t high = DigitValue(text[i]);
        const std::uint8_t low = DigitValue(text[i + 1]);
        text[j] = static_cast<char>(static_cast<std::uint8_t>(high * 16 + low));
        ++j;
    }
    text[j] = '\0';
    *count = static_cast<std::uint32_t>(n / 2);
}

}  // namespace tessera::testing
