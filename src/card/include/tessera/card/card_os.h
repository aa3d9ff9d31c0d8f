// The virtual card's operating system: it answers command APDUs the way the product's cards do,
// with their file system, keys, PIN counters, secure messaging, access rules and RSA key pair.
//
// The card works on a CardImage (what survives a reset) and on session state that a reset
// clears (last challenge, selected file, authentications, verified PINs).  Each command runs
// against a copy; when the persistent part changed, the copy is handed to the save callback
// before the answer is returned, and only then becomes the card's state.  A failing save
// answers 6581 and leaves the card as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "tessera/card/bytes.h"
#include "tessera/card/card_image.h"
#include "tessera/card/random_source.h"

namespace tessera::card {

struct Response {
    uint16_t status = 0;
    Bytes data;
};

// Largest answer the card builds: the product's response buffers hold 200 bytes.
inline constexpr size_t kMaxResponseData = 200;
// Largest command the card takes: header, Lc, 255 data bytes and Le.
inline constexpr size_t kMaxCommandLength = 261;

// Called with the new image after every command that changed it; throws to refuse the change.
using SaveFunction = std::function<void(const CardImage&)>;

struct Session {
    std::optional<Key8> challenge;  // armed by GET CHALLENGE, consumed by the next command
    bool issuing_key_authenticated = false;
    bool authentication_key_authenticated = false;
    bool reissue_granted = false;
    std::set<uint8_t> verified_pins;     // key identifiers
    std::optional<uint16_t> current_ef;  // nullopt: the master file (or nothing) is selected

    bool operator==(const Session&) const = default;
};

class CardOs {
  public:
    CardOs(CardImage image, std::shared_ptr<RandomSource> random, SaveFunction save = {});

    // Power-on: clears the session and returns the reset data (ATR).
    Bytes Reset();

    // One command APDU in, status word and response data out.  Never throws.
    Response Transmit(std::span<const uint8_t> command);

    const CardImage& image() const { return image_; }
    const Session& session() const { return session_; }

  private:
    CardImage image_;
    Session session_;
    std::shared_ptr<RandomSource> random_;
    SaveFunction save_;
};

// The reset data of a card in the given image.
Bytes ResetData(const CardImage& image);

}  // namespace tessera::card
