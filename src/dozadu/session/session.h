// Reader sessions and the card block.
#pragma once

#include <cstdint>

#include "session/result.h"

namespace tessera {

inline constexpr std::uint32_t kCardBlockSize = 8;

// The 8 reset-data bytes (indices 4 to 11) kept by the calling thread's last successful
// ResetCard; zero before it.  The secure-messaging card keys are derived from it.
const std::uint8_t* CardBlock();

// Clamps a port number to 1..4 and writes "COMn".
void PortName(std::uint32_t port, char (&name)[8]);

enum class CardKind : std::uint8_t { kOther, kReaderCard, kUsbToken };

// Opens the reader on COM<port> and resets reader and card.  *handle is set whenever a library
// could be bound (0 when the open failed); on kWarning and kResetFailed the reader stays open.
[[nodiscard]] Result OpenReader(std::uint32_t port, std::int32_t* handle);

// Closes an open handle.
[[nodiscard]] Result CloseReader(std::int32_t handle);

// Resets the card and keeps its card block.  Checks the handle itself (kNoHandle, and
// kNoReaderLibrary when no library serves it), because every card-key operation starts here.
// A refused reset is kCardRefused with the card's status word.
[[nodiscard]] Result ResetCard(std::int32_t handle);

// True for the outcomes of reset data that report card state 1 .. 4.
constexpr bool IsCardState(Status status) {
    return status == Status::kCardState1 || status == Status::kCardState2 ||
           status == Status::kCardState3 || status == Status::kCardState4;
}

// Opens, resets and closes the reader on COM<port>; the card's kind on success.
[[nodiscard]] Result IdentifyCard(std::uint32_t port, CardKind* kind);

}  // namespace tessera
