// PEM block codec: binary data to and from one unbroken run of Base64 text.
//
// Where the decoder's rules leave a case open or unsafe, it is kept inside its buffers:
//  - a text of 1 to 3 characters is kPemBadInput and stores nothing;
//  - bytes 128 to 255 decode as 0, like every other character outside the alphabet;
//  - the groups of step 2 write only up to the needed length: for a length that is not a
//    multiple of 4 with "=" at the end, the last of them would otherwise run past it;
//  - a null length pointer, or a null output with room for a non-zero need, gives
//    kPemBadInput (a size query with a room of 0 still gives kPemNoRoom).
// For every text of 4 or more characters the step-3 writes land between index 0 and the
// needed length: they number 3 - p where the need is 3 * (n div 4) - p.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "cert/cert.h"

namespace tessera {

namespace {

constexpr char kAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t DecodeValue(int c) {
    if (c >= 'A' && c <= 'Z') {
        return static_cast<std::uint8_t>(c - 'A');
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<std::uint8_t>(c - 'a' + 26);
    }
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0' + 52);
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return 0;
}

// The 128-entry decoding table, complete at compile time: read-only data that any number of
// threads may decode with at once.
constexpr std::array<std::uint8_t, 128> MakeDecodeTable() {
    std::array<std::uint8_t, 128> table{};
    for (int c = 0; c < 128; ++c) {
        table[c] = DecodeValue(c);
    }
    return table;
}

constexpr auto kDecodeTable = MakeDecodeTable();

constexpr bool DecodeTableInvertsTheAlphabet() {
    for (int v = 0; v < 64; ++v) {
        if (kDecodeTable[static_cast<unsigned char>(kAlphabet[v])] != v) {
            return false;
        }
    }
    return true;
}
static_assert(DecodeTableInvertsTheAlphabet(), "every alphabet character decodes to its value");

// ---- encoding -----------------------------------------------------------------------------

// For speed the encoder looks up two characters at a time: entry v (12 bits) holds the
// alphabet characters of v >> 6 and v & 63, in memory order.  It is computed at compile time
// from kAlphabet and is the same mapping, read 12 bits at a time.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

constexpr std::array<std::uint16_t, 4096> MakePairTable() {
    std::array<std::uint16_t, 4096> table{};
    for (int v = 0; v < 4096; ++v) {
        const auto first = static_cast<std::uint8_t>(kAlphabet[v >> 6]);
        const auto second = static_cast<std::uint8_t>(kAlphabet[v & 63]);
        table[v] = kLittleEndian ? static_cast<std::uint16_t>(first | second << 8)
                                 : static_cast<std::uint16_t>(first << 8 | second);
    }
    return table;
}

constexpr auto kPairs = MakePairTable();

inline std::uint64_t Load64Be(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

inline void EncodeGroup(const std::uint8_t* in, char* out) {
    const std::uint32_t v =
        static_cast<std::uint32_t>(in[0]) << 16 | static_cast<std::uint32_t>(in[1]) << 8 | in[2];
    std::memcpy(out, &kPairs[v >> 12], 2);
    std::memcpy(out + 2, &kPairs[v & 4095], 2);
}

void Encode(const std::uint8_t* in, std::uint32_t n, char* out) {
    const std::size_t groups = n / 3;
    std::size_t g = 0;
    // Two groups (6 bytes, 8 characters) per step while 8 bytes can be read.
    for (; g + 2 <= groups && 3 * g + 8 <= n; g += 2) {
        const std::uint64_t w = Load64Be(in + 3 * g);
        const std::uint64_t p0 = kPairs[(w >> 52) & 4095];
        const std::uint64_t p1 = kPairs[(w >> 40) & 4095];
        const std::uint64_t p2 = kPairs[(w >> 28) & 4095];
        const std::uint64_t p3 = kPairs[(w >> 16) & 4095];
        const std::uint64_t chars = kLittleEndian ? p0 | p1 << 16 | p2 << 32 | p3 << 48
                                                  : p0 << 48 | p1 << 32 | p2 << 16 | p3;
        std::memcpy(out + 4 * g, &chars, 8);
    }
    for (; g < groups; ++g) {
        EncodeGroup(in + 3 * g, out + 4 * g);
    }
    in += 3 * groups;
    out += 4 * groups;
    switch (n % 3) {
        case 1:
            out[0] = kAlphabet[in[0] >> 2];
            out[1] = kAlphabet[(in[0] & 3) << 4];
            out[2] = '=';
            out[3] = '=';
            break;
        case 2:
            out[0] = kAlphabet[in[0] >> 2];
            out[1] = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
            out[2] = kAlphabet[(in[1] & 0x0F) << 2];
            out[3] = '=';
            break;
        default:
            break;
    }
}

// ---- decoding -----------------------------------------------------------------------------

// D[c], with every code from 128 up read as 0.
inline std::uint32_t Value(const std::uint8_t* table, std::uint8_t c) {
    return c < 128 ? table[c] : 0;
}

// The 24 bits of the four characters at s (the three bytes of one whole group).
inline std::uint32_t DecodeBits(const std::uint8_t* table, const std::uint8_t* s) {
    return Value(table, s[0]) << 18 | Value(table, s[1]) << 12 | Value(table, s[2]) << 6 |
           Value(table, s[3]);
}

inline void Store3(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
}

inline void Store64Be(std::uint8_t* out, std::uint64_t v) {
    if constexpr (kLittleEndian) {
        v = __builtin_bswap64(v);  // GCC and Clang, the compilers of every build
    }
    std::memcpy(out, &v, 8);
}

// n >= 4 characters into exactly `need` bytes (the needed length stored before any write).
void Decode(const std::uint8_t* table, const std::uint8_t* in, std::uint32_t n, std::uint8_t* out,
            std::uint32_t need) {
    // Step 2: the groups starting at 0, 4, ... below n - 4, writing only below `need`.  All
    // but possibly the last of them fit whole (they overshoot by at most 2 bytes in all).
    const std::uint32_t groups = (n - 1) / 4;
    const std::uint32_t whole = groups < need / 3 ? groups : need / 3;
    std::size_t g = 0;
    // Two groups per step: 8 characters, one test for codes from 128 up, and one 8-byte store
    // whose last two bytes the group after them overwrites (so group g + 2 must be whole too).
    for (; g + 3 <= whole; g += 2) {
        const std::uint8_t* s = in + 4 * g;
        std::uint64_t chars = 0;
        std::memcpy(&chars, s, 8);
        if ((chars & 0x8080808080808080u) != 0) {
            Store3(out + 3 * g, DecodeBits(table, s));
            Store3(out + 3 * g + 3, DecodeBits(table, s + 4));
            continue;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v |= static_cast<std::uint64_t>(table[s[i]]) << (58 - 6 * i);
        }
        Store64Be(out + 3 * g, v);
    }
    for (; g < whole; ++g) {
        Store3(out + 3 * g, DecodeBits(table, in + 4 * g));
    }
    if (whole < groups) {
        const std::uint32_t v = DecodeBits(table, in + 4 * static_cast<std::size_t>(whole));
        std::uint8_t bytes[3];
        Store3(bytes, v);
        std::memcpy(out + 3 * static_cast<std::size_t>(whole), bytes,
                    need - 3 * static_cast<std::size_t>(whole));
    }

    // Step 3: the last four characters, written back from the needed length.
    const std::uint8_t* last = in + n - 4;
    const std::uint32_t v = DecodeBits(table, last);
    if (last[2] == '=') {
        out[need - 1] = static_cast<std::uint8_t>(v >> 16);
    } else if (last[3] == '=') {
        out[need - 2] = static_cast<std::uint8_t>(v >> 16);
        out[need - 1] = static_cast<std::uint8_t>(v >> 8);
    } else {
        Store3(out + need - 3, v);
    }
}

}  // namespace

Result EncodePem(const std::uint8_t* data, std::uint32_t length, char* text,
                 std::uint32_t* text_length) {
    if (data == nullptr || length == 0) {
        return Status::kPemNoInput;
    }
    if (text_length == nullptr) {
        return Status::kPemBadInput;
    }
    const std::uint64_t need =
        4 * static_cast<std::uint64_t>(length / 3) + (length % 3 != 0 ? 4 : 0);
    const std::uint32_t room = *text_length;
    if (need > UINT32_MAX) {
        // More than any 32-bit length can say (inputs above 3 GiB): no room is enough.
        *text_length = UINT32_MAX;
        return Status::kPemNoRoom;
    }
    *text_length = static_cast<std::uint32_t>(need);
    if (room < need) {
        return Status::kPemNoRoom;
    }
    if (text == nullptr) {
        return Status::kPemBadInput;
    }
    Encode(data, length, text);
    return Status::kOk;
}

Result DecodePem(const char* text, std::uint32_t length, std::uint8_t* data,
                 std::uint32_t* data_length) {
    if (text == nullptr || length == 0) {
        return Status::kPemNoInput;
    }
    if (length < 4 || data_length == nullptr) {
        return Status::kPemBadInput;
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(text);
    std::uint32_t need = 3 * (length / 4);
    if (in[length - 2] == '=') {
        need -= 2;
    } else if (in[length - 1] == '=') {
        need -= 1;
    }
    const std::uint32_t room = *data_length;
    *data_length = need;
    if (room < need) {
        return Status::kPemNoRoom;
    }
    if (data == nullptr) {
        return Status::kPemBadInput;
    }
    Decode(kDecodeTable.data(), in, length, data, need);
    return Status::kOk;
}

}  // namespace tessera
