/*
 * Reads a DER length field under a DerLengthRule and totals an element's header and content, never
 * reading past the readable bytes.
 */
#include "cert/der_length.h"

namespace tessera {

bool ReadDerLength(const std::uint8_t* der, std::uint32_t size, std::uint32_t at,
                   const DerLengthRule& rule, DerHeader* out) {
    if (der == nullptr || at > size || size - at < 2) {
        return false;
    }
    const std::uint8_t first = der[at + 1];
    std::uint32_t count = 0;
    std::uint32_t length = 0;
    const std::uint32_t announced = first & 0x7Fu;
    // Long form needs bit `announced` of long_forms: kIssuingSplit's 0b10110 accepts 0x81, 0x82,
    // 0x84 but not 0x83.
    const bool long_form =
        first >= 0x80 && announced <= 4 && (rule.long_forms >> announced & 1u) != 0;
    if (long_form) {
        count = announced;
    } else if ((first < 0x80 && rule.short_form) || rule.others_are_length) {
        length = first;
    } else {
        return false;
    }
    if (size - at - 2 < count) {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        length = length << 8 | der[at + 2 + i];
    }
    out->header = 2 + count;
    out->length = length;
    return true;
}

std::uint32_t DerTotalSize(const std::uint8_t* der, std::uint32_t available,
                           const DerLengthRule& rule, int tag) {
    DerHeader element{};
    if (!ReadDerLength(der, available, 0, rule, &element) || (tag >= 0 && der[0] != tag)) {
        return 0;
    }
    const std::uint64_t total = std::uint64_t{element.header} + element.length;
    // Sums in 64 bits: a four-byte length near 0xFFFFFFFF plus its header would wrap in 32.
    return total > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(total);
}

}  // namespace tessera
