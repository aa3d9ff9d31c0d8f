// PIN verification and unlock.
#include "pin/pin.h"

#include <cstring>

#include "platform/wipe.h"
#include "session/apdu.h"
#include "session/commands.h"

namespace tessera {

// Exactly kPinSize bytes are copied from each pointer, the first value to bytes 0 to 7 and the
// second to bytes 8 to 15, so both must point to 8 readable bytes.
void JoinPins(const std::uint8_t* first, const std::uint8_t* second,
              std::uint8_t (&data)[2 * kPinSize]) {
    std::memcpy(data, first, kPinSize);
    std::memcpy(data + kPinSize, second, kPinSize);
}

Result VerifyAppPin(std::int32_t handle) {
    const StatusWord sw = Exchange(handle, commands::kVerifyAppPin);
    if (Done(sw)) {
        return Status::kOk;
    }
    // Any status that is neither success nor a warning becomes kAppPinRefused.
    return MeaningOf(sw) == SwMeaning::kWarning ? Status::kWarning : Status::kAppPinRefused;
}

Result VerifyUserPin(std::int32_t handle, const std::uint8_t* pin) {
    // A null PIN returns without any exchange with the card.
    if (pin == nullptr) {
        return Status::kPinWrong;
    }
    const StatusWord sw = Exchange(handle, commands::kVerifyUserPin, pin, kPinSize);
    if (Done(sw)) {
        return Status::kOk;
    }
    return MeaningOf(sw) == SwMeaning::kBlocked ? Status::kPinBlocked : Status::kPinWrong;
}

Result UnlockPin(std::int32_t handle, const std::uint8_t* unlock_code,
                 const std::uint8_t* new_pin) {
    // The application PIN goes first, and its failing result is returned unchanged, so null
    // arguments are only detected after that exchange.
    if (const Result app = VerifyAppPin(handle); !app.ok()) {
        return app;
    }
    if (unlock_code == nullptr || new_pin == nullptr) {
        return Status::kUnlockRefused;
    }
    std::uint8_t data[2 * kPinSize];
    JoinPins(unlock_code, new_pin, data);
    const StatusWord sw = Exchange(handle, commands::kUnlockPin, data, sizeof data);
    // The joined buffer is wiped here, and the Command built inside Exchange wipes its own copy
    // when it goes out of scope.
    platform::Wipe(data, sizeof data);
    // Every refusal, a blocked card included, becomes kUnlockRefused.
    return Done(sw) ? Status::kOk : Status::kUnlockRefused;
}

}  // namespace tessera
