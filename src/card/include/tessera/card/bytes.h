// Byte strings and their hexadecimal form, shared by the card, its file format and its tools.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::card {

using Bytes = std::vector<uint8_t>;

// Upper-case hex digits, no separators.
std::string ToHex(std::span<const uint8_t> bytes);

// Accepts upper- and lower-case digits; spaces are skipped so that traces and docs can be pasted.
// Anything else, or an odd number of digits, gives nullopt.
std::optional<Bytes> FromHex(std::string_view text);

}  // namespace tessera::card
