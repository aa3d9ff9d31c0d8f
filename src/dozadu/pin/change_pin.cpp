// Changing the user PIN: a secure-messaging command under the PIN-change card key.
#include "crypto/secure_messaging.h"
#include "pin/pin.h"
#include "session/commands.h"
#include "session/edition.h"
#include "session/session.h"

namespace tessera {
namespace {

Result PresentChange(std::int32_t handle, const std::uint8_t* current_pin,
                     const std::uint8_t* new_pin) {
    if (const Result app = VerifyAppPin(handle); !app.ok()) {
        return app;
    }
    if (current_pin == nullptr || new_pin == nullptr) {
        return Status::kPinChangeRefused;
    }
    std::uint8_t data[2 * kPinSize];
    JoinPins(current_pin, new_pin, data);
    StatusWord sw = kSwNoExchange;
    const Result sent = ExchangeSecure(handle, commands::kChangePin, data, sizeof data, &sw);
    platform::Wipe(data, sizeof data);
    if (!sent.ok()) {
        // The token edition reports every failure before sending as a refused change; the
        // issuing edition names the step.
        return kTokenEdition ? Result(Status::kPinChangeRefused) : sent;
    }
    if (Done(sw)) {
        return Status::kOk;
    }
    return MeaningOf(sw) == SwMeaning::kBlocked ? Status::kPinBlocked : Status::kPinChangeRefused;
}

}  // namespace

Result ChangePin(std::int32_t handle, const std::uint8_t* current_pin,
                 const std::uint8_t* new_pin) {
    if (const Result reset = ResetCard(handle); !reset.ok()) {
        return reset;
    }
    std::uint8_t card_key[8];
    DeriveCardKey(MasterKey::kPinChange, CardBlock(), card_key);
    SetChallengeKey(card_key);
    platform::Wipe(card_key, sizeof card_key);
    const Result result = PresentChange(handle, current_pin, new_pin);
    ClearSecureKeys();
    return result;
}

}  // namespace tessera
