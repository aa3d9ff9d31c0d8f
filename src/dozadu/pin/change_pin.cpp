// Changing the user PIN: a secure-messaging command under the PIN-change card key.
#include "crypto/secure_messaging.h"
#include "exports/api.h"
#include "pin/pin.h"
#include "session/session.h"

namespace tessera {
namespace {

constexpr char kChangePin[] = "845E018210";  // CLA 84 INS 5E P1 01 P2 82, Lc 16 + old + new
constexpr std::uint32_t kPinSize = 8;

}  // namespace
}  // namespace tessera

using namespace tessera;

extern "C" int32_t TESSERA_CALL Tessera_Double_ChangeUsePin1(int32_t handle,
                                                             const uint8_t* current_pin,
                                                             const uint8_t* new_pin) {
    // The reset refreshes the card block and forgets any PIN verified before.
    if (const std::int32_t reset = Tessera_Reset1(handle); reset != 0) {
        return reset;
    }
    std::uint8_t card_key[8];
    DeriveCardKey(MasterKey::kPinChange, CardBlock(), card_key);
    SetChallengeKey(card_key);
    platform::Wipe(card_key, sizeof card_key);

    std::int32_t result = AppPinResult(VerifyAppPin(handle));
    if (result == 0) {
        std::uint8_t data[2 * kPinSize] = {};
        if (current_pin == nullptr || new_pin == nullptr) {
            result = TESSERA_E_PIN_CHANGE_FAILED;
        } else {
            for (std::uint32_t i = 0; i < kPinSize; ++i) {
                data[i] = current_pin[i];
                data[kPinSize + i] = new_pin[i];
            }
            StatusWord sw = 0;
            std::int32_t failed = 0;
            if constexpr (kTokenEdition) {
                sw = SendSecureTemplate(handle, kChangePin, data, sizeof data);
                // The steps before sending report in place of a status word; here they all
                // mean that the PIN was not changed.
                if (sw == 1 || sw == 50 || sw == 650 || sw == 660) {
                    failed = TESSERA_E_PIN_CHANGE_FAILED;
                }
            } else {
                Command command;
                if (LoadTemplate(kChangePin, &command) && AppendData(&command, data, sizeof data)) {
                    failed = SendSecureCommand(handle, &command, &sw);
                } else {
                    failed = 650;  // the command to encrypt could not be built
                }
            }
            platform::Wipe(data, sizeof data);
            if (failed != 0) {
                result = failed;
            } else if (sw == kSwOk) {
                result = TESSERA_OK;
            } else {
                result = sw == kSwBlocked ? TESSERA_E_PIN_BLOCKED : TESSERA_E_PIN_CHANGE_FAILED;
            }
        }
    }
    ClearSecureKeys();
    return result;
}
