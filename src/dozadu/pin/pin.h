// The application-PIN guard that precedes PIN, signing, decryption and certificate reads, and
// the user PIN's verification, unlock and change.
#pragma once

#include <cstdint>

#include "session/result.h"

namespace tessera {

inline constexpr std::uint32_t kPinSize = 8;

// The 16-byte data field of the commands that carry two 8-byte values: `first`, then `second`.
// The caller wipes it.
void JoinPins(const std::uint8_t* first, const std::uint8_t* second,
              std::uint8_t (&data)[2 * kPinSize]);

// Presents the fixed application PIN: kOk, kWarning (the card answered 6200), kAppPinRefused.
[[nodiscard]] Result VerifyAppPin(std::int32_t handle);

// VERIFY of the 8-byte user PIN: kOk, kPinBlocked (6983), kPinWrong (any other refusal, or no
// PIN at all: nothing to present is the same as a refused PIN).
[[nodiscard]] Result VerifyUserPin(std::int32_t handle, const std::uint8_t* pin);

// The application PIN, then RESET RETRY COUNTER with the unlock code and the new PIN:
// kUnlockRefused for a refusal or a missing code or PIN.
[[nodiscard]] Result UnlockPin(std::int32_t handle, const std::uint8_t* unlock_code,
                               const std::uint8_t* new_pin);

// A reset (which refreshes the card block and forgets any PIN verified before), the
// application PIN, then the secure CHANGE REFERENCE DATA under the PIN-change card key:
// the reset's outcome, kPinBlocked, kPinChangeRefused, or a secure-messaging step's failure.
[[nodiscard]] Result ChangePin(std::int32_t handle, const std::uint8_t* current_pin,
                               const std::uint8_t* new_pin);

}  // namespace tessera
