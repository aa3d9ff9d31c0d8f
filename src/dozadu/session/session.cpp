// Opening, resetting, identifying and closing the reader.
#include "session/session.h"

#include <cstring>

#include "session/reader.h"

namespace tessera {

namespace {

// Every operation that derives a card key resets the card first, in the same call, on the same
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

// kCardState1 .. kCardState4 when the reset data report card state 1 to 4, else kOk.
Status CardState(const std::uint8_t* reset_data) {
    if (reset_data[1] != kStateMarker) {
        return Status::kOk;
    }
    switch (reset_data[4]) {
        case 1:
            return Status::kCardState1;
        case 2:
            return Status::kCardState2;
        case 3:
            return Status::kCardState3;
        case 4:
            return Status::kCardState4;
        default:
            return Status::kOk;
    }
}

CardKind KindOf(std::uint8_t kind_byte) {
    if ((kind_byte & 0xF0) == 0xE0) {
        return CardKind::kReaderCard;
    }
    if (kind_byte == 0x70) {
        return CardKind::kUsbToken;
    }
    return CardKind::kOther;
}

// Opens the reader on COM<port> (the token edition's fallback is the reader seam's).
// kNoReaderLibrary when no library can be bound, else kOk with the handle (0 if the open
// failed).
Result OpenPort(std::uint32_t port, std::int32_t* handle) {
    char name[8];
    PortName(port, name);
    return reader::OpenPort(name, handle) ? Status::kOk : Status::kNoReaderLibrary;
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

Result OpenReader(std::uint32_t port, std::int32_t* handle) {
    std::int32_t opened = 0;
    if (const Result bound = OpenPort(port, &opened); !bound.ok()) {
        return bound;
    }
    *handle = opened;
    if (opened == 0) {
        return Status::kOpenFailed;
    }
    if (!Done(reader::ResetReader(opened))) {
        return Status::kResetFailed;
    }
    std::uint8_t length = 0;
    std::uint8_t reset_data[kBufferRoom] = {};
    const StatusWord sw = reader::ResetCard(opened, &length, reset_data);
    if (MeaningOf(sw) == SwMeaning::kWarning) {
        return Status::kWarning;
    }
    return Done(sw) ? Status::kOk : Status::kResetFailed;
}

Result CloseReader(std::int32_t handle) {
    // Closing unbinds the token edition's library once no handle opened through it is left.
    return reader::Close(handle) ? Status::kOk : Status::kCloseFailed;
}

Result ResetCard(std::int32_t handle) {
    if (handle == 0) {
        return Status::kNoHandle;
    }
    if (!ReaderReady(handle)) {
        return Status::kNoReaderLibrary;
    }
    std::uint8_t length = 0;
    std::uint8_t reset_data[kBufferRoom] = {};
    const StatusWord sw = reader::ResetCard(handle, &length, reset_data);
    if (!Done(sw)) {
        return MeaningOf(sw) == SwMeaning::kWarning ? Result(Status::kWarning)
                                                    : Result::CardRefused(sw);
    }
    if (const Status state = CardState(reset_data); state != Status::kOk) {
        return state;
    }
    std::memcpy(g_card_block, reset_data + 4, kCardBlockSize);
    return Status::kOk;
}

Result IdentifyCard(std::uint32_t port, CardKind* kind) {
    std::int32_t handle = 0;
    if (const Result bound = OpenPort(port, &handle); !bound.ok()) {
        return bound;
    }
    if (handle == 0) {
        return Status::kOpenFailed;
    }
    // Every exit closes the reader it opened, and nothing else.
    const auto close_with = [handle](Result result) {
        return reader::Close(handle) ? result : Result(Status::kCloseFailed);
    };
    if (!Done(reader::ResetReader(handle))) {
        return close_with(Status::kResetFailed);
    }
    std::uint8_t length = 0;
    std::uint8_t reset_data[kBufferRoom] = {};
    const StatusWord sw = reader::ResetCard(handle, &length, reset_data);
    if (!Done(sw)) {
        // A failed card reset is a failure whatever the status.
        return close_with(MeaningOf(sw) == SwMeaning::kWarning ? Status::kWarning
                                                               : Status::kResetFailed);
    }
    if (const Status state = CardState(reset_data); state != Status::kOk) {
        return close_with(state);
    }
    *kind = KindOf(reset_data[1]);
    return close_with(Status::kOk);
}

}  // namespace tessera
