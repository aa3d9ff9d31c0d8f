// The hostile reader double (hostile_reader.h): every answer read from a byte stream.
#include "hostile_reader.h"

#include <cstring>

#include "tessera/reader_library.h"

// Keeps the six reader entry points and the source setter exported from the shared library even
// when the build hides symbols by default.
#define HOSTILE_EXPORT __attribute__((visibility("default")))

namespace {

// The same status comes back for an ended stream and for selector 14, so a caller cannot tell the
// two apart from the status alone.
constexpr int32_t kFailure = 0x6F00;
constexpr uint32_t kResetRoom = TESSERA_READER_BUFFER_ROOM;
// The largest length one byte can claim; it also caps the bytes actually written, so a caller room
// above 255 is filled to 255 at most.
constexpr uint8_t kLargestClaim = 255;

// One caller at a time: the fuzz targets drive the library from one thread.
HostileSource g_source = nullptr;
void* g_context = nullptr;

// The next byte; false when the stream has ended.
bool Next(uint8_t* byte) {
    *byte = 0;
    // Asks for exactly one byte; a null source or any count other than 1 ends the stream, and
    // *byte is already 0 in that case.
    return g_source != nullptr && g_source(g_context, byte, 1) == 1;
}

// An ended stream reads as zeros.
uint8_t NextOrZero() {
    uint8_t byte = 0;
    return Next(&byte) ? byte : 0;
}

void Fill(uint8_t* out, size_t length) {
    // Whatever the source does not give is zeroed, so exactly `length` bytes are written. For
    // example, length 10 with 4 bytes left in the stream gives 4 stream bytes and 6 zeros.
    const size_t given = g_source != nullptr ? g_source(g_context, out, length) : 0;
    std::memset(out + given, 0, length - given);
}

int32_t Status(uint8_t selector) {
    // Only the low nibble picks the status; the high nibble is left for Answer to pick the data
    // shape, and selectors 0..7 all fall to 0x9000.
    switch (selector & 0x0F) {
        case 8:
            return 0x6200;
        case 9:
            return 0x6983;
        case 10:
            return 0x6A82;
        case 11:
            return 0x6300 | NextOrZero();
        case 12:
            return 0x6100 | NextOrZero();
        case 13:
            return 0x6C00 | NextOrZero();
        case 14:
            return kFailure;
        case 15: {
            // Held in its own statement so the high byte is read first; within one expression the
            // order of the two reads would be unspecified.
            const int32_t high = NextOrZero();
            return high << 8 | NextOrZero();
        }
        default:
            return 0x9000;
    }
}

// One answer into `data`, which has `room` bytes; its claimed length in *length.
int32_t Answer(uint32_t room, uint8_t* length, uint8_t* data) {
    uint8_t control = 0;
    if (!Next(&control)) {
        *length = 0;
        return kFailure;
    }
    const int32_t status = Status(control);
    // Example: a room of 200 gives 200 usable bytes; a caller room of 255 gives 255.
    const uint32_t usable = room < kLargestClaim ? room : kLargestClaim;
    // Bits 4 and 5 pick the shape, and bits 6 and 7 are ignored. For example, control 0x2B gives
    // status 0x6300 | next byte and shape 2.
    switch ((control >> 4) & 3) {
        case 0: {
            const uint8_t claimed = NextOrZero();
            // The claim may exceed what is written: with a room of 16 and L = 40, 16 stream bytes
            // are written and 40 is claimed.
            Fill(data, claimed <= usable ? claimed : usable);
            *length = claimed;
            break;
        }
        case 1:
            Fill(data, usable);
            *length = static_cast<uint8_t>(usable);
            break;
        case 2:
            std::memset(data, NextOrZero(), usable);
            *length = static_cast<uint8_t>(usable < kLargestClaim ? usable + 1 : kLargestClaim);
            break;
        default:
            std::memset(data, NextOrZero(), usable);
            *length = kLargestClaim;
            break;
    }
    return status;
}

}  // namespace

extern "C" {

HOSTILE_EXPORT void HostileReader_SetSource(HostileSource source, void* context) {
    g_source = source;
    g_context = context;
}

HOSTILE_EXPORT int32_t CT_open(const char* /*port_name*/) {
    uint8_t byte = 0;
    // Yields handles 1..7; a zero low part or an ended stream gives 0, the failed open.
    return Next(&byte) ? byte & 7 : 0;
}

HOSTILE_EXPORT int32_t CT_close(int32_t /*handle*/) {
    uint8_t byte = 0;
    // Only bytes 0xE0..0xFF make the close fail; an ended stream gives 0, so what was opened can
    // still be closed.
    return Next(&byte) && byte >= 0xE0 ? byte : 0;
}

HOSTILE_EXPORT int32_t CT_reset(int32_t /*handle*/) {
    uint8_t byte = 0;
    if (!Next(&byte)) {
        return kFailure;
    }
    // Bytes 0xC0..0xC7 land on selectors 0..7 and so still answer 0x9000.
    return byte < 0xC0 ? 0x9000 : Status(byte);
}

HOSTILE_EXPORT int32_t ICC_reset(int32_t /*handle*/, uint8_t* length, uint8_t* reset_data) {
    if (length == nullptr || reset_data == nullptr) {
        return kFailure;
    }
    return Answer(kResetRoom, length, reset_data);
}

HOSTILE_EXPORT int32_t ICC_tsi_api(int32_t /*handle*/, uint32_t /*command_length*/,
                                   const uint8_t* /*command*/, uint8_t* response_length,
                                   uint8_t* response) {
    if (response_length == nullptr || response == nullptr) {
        return kFailure;
    }
    // *response_length is read as the room before Answer overwrites it with the claim.
    return Answer(*response_length, response_length, response);
}

HOSTILE_EXPORT void DesEncrypt(uint8_t* out, const uint8_t* in, const uint8_t* key) {
    // Reads exactly 8 bytes of `in` and of `key` and takes nothing from the stream, so it never
    // shifts the bytes meant for later answers.
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(in[i] ^ key[i] ^ 0x5A);
    }
}

}  // extern "C"
