// Random bytes from the card and the card-information record.
#pragma once

#include <cstdint>

#include "session/result.h"

namespace tessera {

// Fills out[0..length) with the card's random bytes, 10 per GET CHALLENGE.  Checks the handle
// itself (kNoHandle, kNoReaderLibrary), then kArgRange for no output; kWarning, kChallengeFailed.
[[nodiscard]] Result DrawRandom(std::int32_t handle, std::uint8_t* out,
                                const std::uint32_t* length);

// The card-information record into `out` (room 200): kSelectCardInfo, kCardInfoRead.
[[nodiscard]] Result ReadCardInfo(std::int32_t handle, std::uint8_t* out, std::uint32_t* length);

}  // namespace tessera
