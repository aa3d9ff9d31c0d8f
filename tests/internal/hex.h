// Hex text to bytes for tests: the card commands as their hex texts, to hold the constants of
// session/commands.h against the bytes cards receive.
#pragma once

#include <cstdint>

namespace tessera::testing {

// Converts a NUL-terminated text of hex digits in place into bytes (first digit the high
// nibble).  An empty text leaves *count untouched; otherwise *count is set to the byte count.
// Digits 0-9, A-F and a-f are read; the text must convert to fewer than 256 bytes.
void HexToBytes(char* text, std::uint32_t* count);

}  // namespace tessera::testing
