// The one reader of DER length fields in the library.  Certificates reach it through four
// readings that callers and stored certificates rely on, each a rule of the table below rather
// than a reader of its own:
//
//   kOuterCertificate  30 81 LL or 30 82 HH LL only (issuing: the certificate's declared size)
//   kDefinite3         short form, or 81..83 with one to three length bytes (token: the extent
//                      the base library will read)
//   kIssuingSplit      81, 82, 84 announce one, two, four length bytes; any other byte is the
//                      length itself (issuing: the certificate split for verification)
//   kTokenSplit        short form, or 80..84 with zero to four length bytes (token: the split)
#pragma once

#include <cstdint>

namespace tessera {

struct DerLengthRule {
    // Bit n set: a first length byte 0x80 | n announces n further length bytes (n = 0 .. 4).
    std::uint8_t long_forms;
    // A first length byte below 0x80 is the length.
    bool short_form;
    // Any other first length byte is itself the length.
    bool others_are_length;
};

inline constexpr DerLengthRule kOuterCertificate{0b00110, false, false};
inline constexpr DerLengthRule kDefinite3{0b01110, true, false};
inline constexpr DerLengthRule kIssuingSplit{0b10110, false, true};
inline constexpr DerLengthRule kTokenSplit{0b11111, true, false};

// An element's header (tag and length bytes) and content length.
struct DerHeader {
    std::uint32_t header;
    std::uint32_t length;
};

// Reads the length field of the element at `at` of `size` readable bytes.  False, reading
// nothing past `size`, when the tag or a length byte lies beyond it or the rule refuses the
// first length byte.
[[nodiscard]] bool ReadDerLength(const std::uint8_t* der, std::uint32_t size, std::uint32_t at,
                                 const DerLengthRule& rule, DerHeader* out);

// Header and content of the element at the start of `der`, when its tag is `tag` (any tag for
// -1) and its length field reads under `rule` within `available` bytes; else 0.  A total that
// does not fit 32 bits is 0 too.
[[nodiscard]] std::uint32_t DerTotalSize(const std::uint8_t* der, std::uint32_t available,
                                         const DerLengthRule& rule, int tag = -1);

}  // namespace tessera
