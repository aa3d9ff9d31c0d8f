// Card issuing (issuing edition): the stored card keys and the chunked file writes.
#pragma once

#include <cstdint>

#include "platform/wipe.h"

namespace tessera {

// The issuing card key (followed by 0x0F, installed on the card as one 9-byte value) and the
// authentication card key, kept process-wide from the latest Tessera_InitCard1 for
// Tessera_WriteCard1.  Zero until the first Tessera_InitCard1.
struct IssuingKeys {
    std::uint8_t issuing[9];
    std::uint8_t authentication[8];

    // The stored keys live until the library is unloaded; they leave no copy behind then.
    ~IssuingKeys() {
        platform::Wipe(issuing, sizeof issuing);
        platform::Wipe(authentication, sizeof authentication);
    }
};
IssuingKeys& StoredIssuingKeys();

// UPDATE BINARY of the selected file in chunks of at most 128 bytes at offsets 0, 128, ...
// 0, or 500 when a chunk is refused.
[[nodiscard]] std::int32_t WriteFileChunks(std::int32_t handle, const std::uint8_t* data,
                                           std::uint32_t length);
// The same with each chunk wrapped under a fresh session key.  0, 500, 1, 50, 650, 660.
[[nodiscard]] std::int32_t WriteFileChunksSecure(std::int32_t handle, const std::uint8_t* data,
                                                 std::uint32_t length);

// A reset inside issuing: its own result below 610, 1000 for card states and larger status
// words.
[[nodiscard]] std::int32_t IssuingReset(std::int32_t handle);

}  // namespace tessera
