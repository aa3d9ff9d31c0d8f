// The product's PEM body codec, both directions, with rooms of exactly the need, one less, and
// none; encoding checked against a plain Base64 encoder written here, decoding against the
// encoder (round trip) and, for texts in whole groups of four, against a plain decoder.
//
// Input: the bytes are both the data to encode and the text to decode.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Tessera_Dozadu1.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kCanary = 0xA5;

void Fail(const char* what) {
    std::fprintf(stderr, "pem fuzz: %s\n", what);
    std::abort();
}

std::string PlainEncode(const std::uint8_t* data, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        const std::uint32_t b0 = data[i];
        const std::uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
        const std::uint32_t v = b0 << 16 | b1 << 8 | b2;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// Every character outside the alphabet ('=' included) counts as 0.
std::uint32_t PlainValue(std::uint8_t c) {
    const char* at = c != 0 ? std::strchr(kAlphabet, c) : nullptr;
    return at != nullptr ? static_cast<std::uint32_t>(at - kAlphabet) : 0;
}

// A text of whole groups: every group's three bytes, cut to `need`.
std::vector<std::uint8_t> PlainDecode(const std::uint8_t* text, std::size_t n, std::size_t need) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        const std::uint32_t v = PlainValue(text[i]) << 18 | PlainValue(text[i + 1]) << 12 |
                                PlainValue(text[i + 2]) << 6 | PlainValue(text[i + 3]);
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    out.resize(need);
    return out;
}

bool Untouched(const std::vector<std::uint8_t>& buffer, std::size_t from) {
    for (std::size_t i = from; i < buffer.size(); ++i) {
        if (buffer[i] != kCanary) {
            return false;
        }
    }
    return true;
}

// Decodes with rooms 0, need - 1 and need; the bytes on success (exactly `need` of them).
std::vector<std::uint8_t> DecodeAllRooms(const std::uint8_t* text, std::uint32_t n, bool* ok) {
    *ok = false;
    const char* chars = reinterpret_cast<const char*>(text);
    std::uint32_t need = 0;
    std::int32_t result = DecodePEMBlock1(chars, n, nullptr, &need);
    if (n == 0) {
        if (result != TESSERA_PEM_NO_INPUT) {
            Fail("an empty text is not 'no input'");
        }
        return {};
    }
    if (n < 4) {
        if (result != TESSERA_PEM_BAD_INPUT) {
            Fail("a text of 1 to 3 characters is not 'bad input'");
        }
        return {};
    }
    if (need == 0) {
        // Nothing to write: a size query with room 0 is then answered in full.
        if (result != TESSERA_PEM_BAD_INPUT && result != TESSERA_OK) {
            Fail("a text that decodes to nothing gave an unexpected result");
        }
    } else if (result != TESSERA_PEM_NO_ROOM) {
        Fail("a size query with room 0 is not 'no room'");
    }
    if (need > 3 * (n / 4)) {
        Fail("the needed length exceeds three bytes per group");
    }
    if (need > 0) {
        std::vector<std::uint8_t> short_room(need - 1, kCanary);
        std::uint32_t room = need - 1;
        result = DecodePEMBlock1(chars, n, short_room.empty() ? nullptr : short_room.data(), &room);
        if (result != TESSERA_PEM_NO_ROOM || room != need || !Untouched(short_room, 0)) {
            Fail("decoding into one byte less than the need");
        }
    }
    std::vector<std::uint8_t> out(need + 8, kCanary);
    std::uint32_t room = need;
    result = DecodePEMBlock1(chars, n, out.data(), &room);
    if (result != TESSERA_OK || room != need) {
        Fail("decoding into exactly the need failed");
    }
    if (!Untouched(out, need)) {
        Fail("decoding wrote past the needed length");
    }
    out.resize(need);
    *ok = true;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1u << 16) {
        return 0;
    }
    const auto n = static_cast<std::uint32_t>(size);

    // Encoding.
    std::uint32_t need = 0;
    std::int32_t result = EncodePEMBlock1(data, n, nullptr, &need);
    if (n == 0) {
        if (result != TESSERA_PEM_NO_INPUT) {
            Fail("encoding nothing is not 'no input'");
        }
    } else {
        const std::string expected = PlainEncode(data, size);
        if (result != TESSERA_PEM_NO_ROOM || need != expected.size()) {
            Fail("the size query of encoding");
        }
        std::vector<std::uint8_t> short_room(need - 1, kCanary);
        std::uint32_t room = need - 1;
        result = EncodePEMBlock1(data, n, reinterpret_cast<char*>(short_room.data()), &room);
        if (result != TESSERA_PEM_NO_ROOM || room != need || !Untouched(short_room, 0)) {
            Fail("encoding into one byte less than the need");
        }
        std::vector<std::uint8_t> text(need + 8, kCanary);
        room = need;
        result = EncodePEMBlock1(data, n, reinterpret_cast<char*>(text.data()), &room);
        if (result != TESSERA_OK || room != need || !Untouched(text, need) ||
            std::memcmp(text.data(), expected.data(), need) != 0) {
            Fail("encoding differs from plain Base64");
        }
        bool ok = false;
        const std::vector<std::uint8_t> back = DecodeAllRooms(text.data(), need, &ok);
        if (!ok || back.size() != size || std::memcmp(back.data(), data, size) != 0) {
            Fail("decoding the encoding does not give the data back");
        }
    }

    // Decoding the input itself as text.
    bool ok = false;
    const std::vector<std::uint8_t> decoded = DecodeAllRooms(data, n, &ok);
    if (ok && n % 4 == 0 && decoded != PlainDecode(data, size, decoded.size())) {
        Fail("decoding whole groups differs from plain Base64");
    }
    return 0;
}
