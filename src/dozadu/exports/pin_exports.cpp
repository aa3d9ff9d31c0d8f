// Exports of the PIN family: the application-PIN check, user-PIN verify, unlock and change.
#include "exports/api.h"
#include "exports/codes.h"
#include "pin/pin.h"
#include "session/reader.h"

namespace tessera {
namespace {

// Maps each outcome the PIN calls can produce to this family's public code; kPinWrong becomes
// TESSERA_E_PIN_WRONG here, while the signing family maps it to its own code.
constexpr PublicCode kPinCodes[] = {
    {Status::kOk, TESSERA_OK},
    {Status::kWarning, TESSERA_E_APP_PIN_WARNING},
    {Status::kAppPinRefused, TESSERA_E_APP_PIN_FAILED},
    {Status::kPinWrong, TESSERA_E_PIN_WRONG},
    {Status::kPinBlocked, TESSERA_E_PIN_BLOCKED},
    {Status::kNoHandle, TESSERA_E_NO_HANDLE},
    {Status::kChallengeFailed, TESSERA_E_CHALLENGE_FAILED},
    {Status::kPinChangeRefused, TESSERA_E_PIN_CHANGE_FAILED},
    {Status::kUnlockRefused, TESSERA_E_UNLOCK_FAILED},
    {Status::kCardState1, TESSERA_E_CARD_STATE_1},
    {Status::kCardState2, TESSERA_E_CARD_STATE_2},
    {Status::kCardState3, TESSERA_E_CARD_STATE_3},
    {Status::kCardState4, TESSERA_E_CARD_STATE_4},
    {Status::kSecureEncryptFailed, TESSERA_E_SM_ENCRYPT_FAILED},
    {Status::kNoReaderLibrary, TESSERA_E_NO_READER_LIBRARY},
};
static_assert(EachOutcomeOnce(kPinCodes));

// Translates a Result through kPinCodes, with TESSERA_E_APP_PIN_FAILED as the fallback argument
// handed to ToPublic.
std::int32_t PinCode(const Result& result) {
    return ToPublic(kPinCodes, result, TESSERA_E_APP_PIN_FAILED);
}

}  // namespace
}  // namespace tessera

using namespace tessera;

extern "C" {

// Returns TESSERA_E_NO_READER_LIBRARY before any card work when ReaderReady rejects the handle;
// otherwise it returns the outcome of the application-PIN check.
int32_t TESSERA_CALL Tessera_LocalVerify1(int32_t handle) {
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    return PinCode(VerifyAppPin(handle));
}

int32_t TESSERA_CALL Tessera_Double_VerifyPin1(int32_t handle, uint32_t /*reserved1*/,
                                               const uint8_t* pin, uint32_t /*reserved2*/) {
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    // The user PIN is sent only after the application PIN passes. A refused application PIN is
    // returned as it is, so in that case the user PIN is never sent.
    if (const Result app = VerifyAppPin(handle); !app.ok()) {
        return PinCode(app);
    }
    return PinCode(VerifyUserPin(handle, pin));
}

// No application-PIN check precedes the unlock, unlike the verify path; new_pin is set in the same
// call.
int32_t TESSERA_CALL Tessera_Double_UnlockPin1(int32_t handle, const uint8_t* unlock_code,
                                               const uint8_t* new_pin) {
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    return PinCode(UnlockPin(handle, unlock_code, new_pin));
}

int32_t TESSERA_CALL Tessera_Double_ChangeUsePin1(int32_t handle, const uint8_t* current_pin,
                                                  const uint8_t* new_pin) {
    // The handle is checked by the reset that starts the change.
    return PinCode(ChangePin(handle, current_pin, new_pin));
}

}  // extern "C"
