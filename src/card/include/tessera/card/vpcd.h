// A virtual card as a PC/SC card: the card side of the vpcd link.  vpcd, a reader driver of the
// PC/SC service (Debian's vsmartcard-vpcd), shows one reader per TCP port (35963 for the first,
// 35964 for the second) and treats whoever is connected to the port as the card in it.
//
// Every message in either direction is a 2-byte big-endian length and that many bytes.  A
// 1-byte message from the driver is a control: 0 power off, 1 power on, 2 reset (no answer), 4
// get the ATR (answered with the reset data).  A longer one is a command APDU, answered with the
// response data and the status word.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tessera/card/bytes.h"
#include "tessera/card/card_os.h"

namespace tessera::card::vpcd {

inline constexpr uint16_t kFirstReaderPort = 35963;

namespace control {
inline constexpr uint8_t kPowerOff = 0;
inline constexpr uint8_t kPowerOn = 1;
inline constexpr uint8_t kReset = 2;
inline constexpr uint8_t kGetAtr = 4;
}  // namespace control

// The length prefix and the payload.  Throws std::length_error above 65535 bytes.
Bytes Frame(std::span<const uint8_t> payload);

// Cuts a byte stream into payloads.
class FrameReader {
  public:
    void Append(std::span<const uint8_t> bytes);
    // The next complete payload, if one has arrived.
    std::optional<Bytes> Next();

  private:
    Bytes pending_;
};

// The card behind one vpcd port.  Power-on and reset load the card again through `load`, so a
// card file changed or replaced since is what answers, and the session starts afresh.
class ServedCard {
  public:
    // Loads the card; throws when it cannot (the card is then gone from the reader).
    using Loader = std::function<std::unique_ptr<CardOs>()>;

    // Loads the card once at once, so that the ATR can be asked before the first power-on.
    explicit ServedCard(Loader load);

    struct Reply {
        std::optional<Bytes> payload;  // to send back, unframed
        bool card_lost = false;        // the card could not be loaded: leave the reader
        std::string note;              // what happened, for the log
    };
    Reply Handle(std::span<const uint8_t> message);

  private:
    Loader load_;
    std::unique_ptr<CardOs> card_;
};

}  // namespace tessera::card::vpcd
