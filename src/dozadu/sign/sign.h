// Signing on the card.
#pragma once

#include <cstdint>

#include "session/result.h"

namespace tessera {

enum class Hashing : std::uint8_t { kHashData, kCallerDigest };

// Presents the PINs (the application PIN when `app_pin`, then the user PIN), hashes `data` or
// takes it as the digest, and has the card sign.  kOk with the signature; kWarning,
// kAppPinRefused, kPinBlocked, kPinWrong, kHashFailed, kReverseFailed, kSignCommandFailed.
[[nodiscard]] Result SignOnCard(std::int32_t handle, bool app_pin, Hashing hashing,
                                const std::uint8_t* data, std::uint32_t length,
                                std::uint8_t* signature, std::uint32_t* signature_length,
                                const std::uint8_t* pin);

}  // namespace tessera
