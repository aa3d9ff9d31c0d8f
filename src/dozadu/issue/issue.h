// Card issuing (issuing edition): the stored card keys and the chunked file writes.
#pragma once

#include <cstdint>

#include "platform/wipe.h"
#include "session/result.h"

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
// WriteCard, possibly on another handle.  Several cards may be issued at once.
void StoreIssuingKeys(const std::uint8_t card_block[8], const IssuingKeys& keys);
// The keys kept for `card_block`; when none were kept for it, those of the latest
// InitCard (zero before the first).
void LoadIssuingKeys(const std::uint8_t card_block[8], IssuingKeys* keys);

// UPDATE BINARY of the selected file in chunks of at most 128 bytes at offsets 0, 128, ...,
// each plain or wrapped under a fresh session key.  kOk, kWriteChunk when a chunk is refused,
// or a secure-messaging step's failure.
enum class Protection : std::uint8_t { kPlain, kSecure };
[[nodiscard]] Result WriteFileInChunks(std::int32_t handle, const std::uint8_t* data,
                                       std::uint32_t length, Protection protection);

// A reset inside issuing: its own outcome, except that card states and status words that the
// card refused it with become kCardStateAtIssue.
[[nodiscard]] Result IssuingReset(std::int32_t handle);

// FORMAT and a reset: kFormat, or the reset's outcome with card states as kCardStateAtIssue.
[[nodiscard]] Result FormatCard(std::int32_t handle);

// Prepares a blank card (issuer_code "") or an issued one (its 8-character issuer code): file
// system, keys, key pair; the 140-byte public key out.  The card keys are kept for WriteCard.
[[nodiscard]] Result InitCard(std::int32_t handle, std::uint8_t* public_key,
                              std::uint32_t* public_key_length, const char* issuer_code);

// What WriteCard writes.  Null objects are written as empty files.
struct CardObjects {
    const std::uint8_t* sign_cert;
    const std::uint8_t* object_1006;
    const std::uint8_t* object_1002;
    const std::uint8_t* object_1005;
    const std::uint8_t* object_1004;
    const char* card_info;
    const std::uint8_t* unlock_code;
};

// Personalises a prepared card: PINs, unlock code, the objects, the card-information record,
// and the closing command.
[[nodiscard]] Result WriteCard(std::int32_t handle, const CardObjects& objects);

}  // namespace tessera
