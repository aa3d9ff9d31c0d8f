// Opening, resetting, identifying and closing the reader.
#include "session/session.h"

#include <cstring>

#include "exports/api.h"
#include "session/reader.h"

namespace tessera {

namespace {

// Every export that derives a card key resets the card first, in the same call, on the same
// thread: a thread's latest reset is the card block it needs, and no other thread's reset may
// change it underneath.
thread_local std::uint8_t g_card_block[kCardBlockSize];

// Reset data bytes the library reads.
//   [0] [1] [2] [3] [4] [5] ... [11]
//        |           |  '--------'
//        |           |   card block (bytes 4..11)
//        |           '-- card state n when byte 1 is 0x61
//        '-- card kind / state marker
constexpr std::uint8_t kStateMarker = 0x61;

// 610, 620, 630, 640 when the reset data report card state 1 to 4, else 0.
std::int32_t CardStateResult(const std::uint8_t* reset_data) {
    if (reset_data[1] == kStateMarker && reset_data[4] >= 1 && reset_data[4] <= 4) {
        return 600 + 10 * reset_data[4];
    }
    return 0;
}

std::int32_t CardKind(std::uint8_t kind_byte) {
    if ((kind_byte & 0xF0) == 0xE0) {
        return TESSERA_CARD_READER_CARD;
    }
    if (kind_byte == 0x70) {
        return TESSERA_CARD_USB_TOKEN;
    }
    return TESSERA_CARD_OTHER;
}

// Opens the reader on `port_name` (the token edition's fallback is the reader seam's).
// Returns 740 when no library can be bound, else 0 with the handle (0 if the open failed).
std::int32_t OpenReader(const char* port_name, std::int32_t* handle) {
    return reader::OpenPort(port_name, handle) != 0 ? TESSERA_E_NO_READER_LIBRARY : 0;
}

}  // namespace

const std::uint8_t* CardBlock() {
    return g_card_block;
}

void PortName(std::uint32_t port, char (&name)[8]) {
    std::uint32_t clamped = port;
    if (clamped == 0) {
        clamped = 1;
    } else if (clamped > 4) {
        clamped = 4;
    }
    name[0] = 'C';
    name[1] = 'O';
    name[2] = 'M';
    name[3] = static_cast<char>('0' + clamped);
    name[4] = '\0';
}

}  // namespace tessera

using namespace tessera;

extern "C" {

int32_t TESSERA_CALL Tessera_InitEnv1(uint32_t port, int32_t* handle) {
    if (handle == nullptr) {
        return TESSERA_E_OPEN_FAILED;
    }
    char name[8];
    PortName(port, name);
    std::int32_t opened = 0;
    const std::int32_t bound = OpenReader(name, &opened);
    if (bound != 0) {
        return bound;
    }
    *handle = opened;
    if (opened == 0) {
        return TESSERA_E_OPEN_FAILED;
    }
    if (reader::ResetReader(opened) != kSwOk) {
        return TESSERA_E_RESET_FAILED;
    }
    std::uint8_t length = 0;
    std::uint8_t reset_data[kResponseRoom] = {};
    const StatusWord sw = reader::ResetCard(opened, &length, reset_data);
    if (sw == kSwWarning) {
        return TESSERA_E_RESET_WARNING;
    }
    return sw == kSwOk ? TESSERA_OK : TESSERA_E_RESET_FAILED;
}

int32_t TESSERA_CALL Tessera_Init1(uint32_t port, int32_t* handle) {
    return Tessera_InitEnv1(port, handle);
}

int32_t TESSERA_CALL Tessera_ClearEnv1(int32_t* handle) {
    if (handle == nullptr || *handle == 0) {
        return TESSERA_E_NO_HANDLE;
    }
    if (!ReaderReady(*handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    // Closing unbinds the token edition's library once no handle opened through it is left.
    if (reader::Close(*handle) != 0) {
        return TESSERA_E_CLOSE_FAILED;
    }
    return TESSERA_OK;
}

int32_t TESSERA_CALL Tessera_Reset1(int32_t handle) {
    if (handle == 0) {
        return TESSERA_E_NO_HANDLE;
    }
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    std::uint8_t length = 0;
    std::uint8_t reset_data[kResponseRoom] = {};
    const StatusWord sw = reader::ResetCard(handle, &length, reset_data);
    if (sw != kSwOk) {
        return sw == kSwWarning ? TESSERA_E_RESET_WARNING : static_cast<int32_t>(sw);
    }
    if (const std::int32_t state = CardStateResult(reset_data); state != 0) {
        return state;
    }
    std::memcpy(g_card_block, reset_data + 4, kCardBlockSize);
    return TESSERA_OK;
}

int32_t TESSERA_CALL Tessera_IdentifyCard1(uint32_t port) {
    char name[8];
    PortName(port, name);
    std::int32_t handle = 0;
    if (const std::int32_t bound = OpenReader(name, &handle); bound != 0) {
        return bound;
    }
    if (handle == 0) {
        return TESSERA_E_OPEN_FAILED;
    }
    // Every exit closes the reader it opened, and nothing else.
    const auto close_with = [handle](std::int32_t result) {
        return reader::Close(handle) != 0 ? TESSERA_E_CLOSE_FAILED : result;
    };
    if (reader::ResetReader(handle) != kSwOk) {
        return close_with(TESSERA_E_RESET_FAILED);
    }
    std::uint8_t length = 0;
    std::uint8_t reset_data[kResponseRoom] = {};
    const StatusWord sw = reader::ResetCard(handle, &length, reset_data);
    if (sw != kSwOk) {
        // A failed card reset is a failure whatever the status.
        return close_with(sw == kSwWarning ? TESSERA_E_RESET_WARNING : TESSERA_E_RESET_FAILED);
    }
    if (const std::int32_t state = CardStateResult(reset_data); state != 0) {
        return close_with(state);
    }
    const std::int32_t kind = CardKind(reset_data[1]);
    return close_with(kind);
}

}  // extern "C"
