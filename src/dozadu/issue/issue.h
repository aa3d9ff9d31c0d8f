// Card issuing (issuing edition): the stored card keys and the chunked file writes.
#pragma once

#include <cstdint>

#include "platform/wipe.h"

namespace tessera {

// The issuing card key (followed by 0x0F, installed on the card as one 9-byte value) and the
// authentication card key of one card.
struct IssuingKeys {
    std::uint8_t issuing[9];
    std::uint8_t authentication[8];

    // Wherever keys are held, in a call or kept until the library is unloaded, they leave no
    // copy behind.
    ~IssuingKeys() {
        platform::Wipe(issuing, sizeof issuing);
        platform::Wipe(authentication, sizeof authentication);
    }
};
// Keeps the keys of the card whose reset data carried `card_block`, for a later
// Tessera_WriteCard1, possibly on another handle.  Several cards may be issued at once.
void StoreIssuingKeys(const std::uint8_t card_block[8], const IssuingKeys& keys);
// The keys kept for `card_block`; when none were kept for it, those of the latest
// Tessera_InitCard1 (zero before the first).
void LoadIssuingKeys(const std::uint8_t card_block[8], IssuingKeys* keys);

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
