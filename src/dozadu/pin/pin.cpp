// PIN verification and unlock.
#include "pin/pin.h"

#include "exports/api.h"
#include "session/apdu.h"

namespace tessera {

namespace {

// VERIFY 00 20 00 8A, Lc 08, the application PIN as 8 ASCII digits.  The older template
// "6859650B257193877149022144" contradicted its own fields (CLA 68, INS 59, ...); this is the
// command those fields describe.
constexpr char kVerifyAppPin[] = "0020008A083539313733303436";
constexpr char kVerifyUserPin[] = "0020008208";  // VERIFY 00 20 00 82, Lc 08 + PIN
constexpr char kUnlockPin[] = "802C828310";      // RESET RETRY COUNTER, Lc 16 + code + PIN

constexpr std::uint32_t kPinSize = 8;

}  // namespace

std::int32_t VerifyAppPin(std::int32_t handle) {
    const StatusWord sw = SendTemplate(handle, kVerifyAppPin, nullptr, 0);
    if (sw == kSwOk) {
        return 0;
    }
    return sw == kSwWarning ? 1 : kAppPinFailed;
}

}  // namespace tessera

using namespace tessera;

extern "C" {

int32_t TESSERA_CALL Tessera_LocalVerify1(int32_t handle) {
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    return AppPinResult(VerifyAppPin(handle));
}

int32_t TESSERA_CALL Tessera_Double_VerifyPin1(int32_t handle, uint32_t /*reserved1*/,
                                               const uint8_t* pin, uint32_t /*reserved2*/) {
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    if (const std::int32_t app = VerifyAppPin(handle); app != 0) {
        return AppPinResult(app);
    }
    if (pin == nullptr) {
        return TESSERA_E_PIN_WRONG;  // nothing to present: the same as a refused PIN
    }
    const StatusWord sw = SendTemplate(handle, kVerifyUserPin, pin, kPinSize);
    if (sw == kSwOk) {
        return TESSERA_OK;
    }
    return sw == kSwBlocked ? TESSERA_E_PIN_BLOCKED : TESSERA_E_PIN_WRONG;
}

int32_t TESSERA_CALL Tessera_Double_UnlockPin1(int32_t handle, const uint8_t* unlock_code,
                                               const uint8_t* new_pin) {
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    if (const std::int32_t app = VerifyAppPin(handle); app != 0) {
        return AppPinResult(app);
    }
    if (unlock_code == nullptr || new_pin == nullptr) {
        return TESSERA_E_UNLOCK_FAILED;
    }
    std::uint8_t data[2 * kPinSize];
    for (std::uint32_t i = 0; i < kPinSize; ++i) {
        data[i] = unlock_code[i];
        data[kPinSize + i] = new_pin[i];
    }
    const StatusWord sw = SendTemplate(handle, kUnlockPin, data, sizeof data);
    platform::Wipe(data, sizeof data);
    return sw == kSwOk ? TESSERA_OK : TESSERA_E_UNLOCK_FAILED;
}

}  // extern "C"
