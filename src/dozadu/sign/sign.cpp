// Signing on the card: the host hashes (or takes the caller's digest), the card performs the
// private-key operation.  The digest goes to the card and the signature comes back in card
// byte order (least significant byte first); both are reversed at the crossing.
#include "exports/api.h"
#include "pin/pin.h"
#include "session/apdu.h"
#include "sign/pkcs1.h"
#include "sign/sha1.h"

namespace tessera {
namespace {

constexpr char kVerifyUserPin[] = "0020008208";
constexpr char kSignDigest[] = "80F2830014";  // RSA private-key operation, Lc 20 + digest
constexpr std::uint32_t kPinSize = 8;
constexpr std::uint32_t kWorkRoom = 200;

enum class Hashing { kHashData, kCallerDigest };

// Presents the PINs the export needs.  0 goes on; otherwise the export's result.
std::int32_t PresentPins(std::int32_t handle, bool app_pin, const std::uint8_t* pin) {
    if (app_pin) {
        if (const std::int32_t app = VerifyAppPin(handle); app != 0) {
            return AppPinResult(app);
        }
    }
    if (pin == nullptr) {
        return TESSERA_E_SIGN_PIN_WRONG;
    }
    const StatusWord sw = SendTemplate(handle, kVerifyUserPin, pin, kPinSize);
    if (sw == kSwOk) {
        return 0;
    }
    return sw == kSwBlocked ? TESSERA_E_PIN_BLOCKED : TESSERA_E_SIGN_PIN_WRONG;
}

std::int32_t Sign(std::int32_t handle, bool app_pin, Hashing hashing, const std::uint8_t* data,
                  std::uint32_t length, std::uint8_t* signature, std::uint32_t* signature_length,
                  const std::uint8_t* pin) {
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    if (const std::int32_t pins = PresentPins(handle, app_pin, pin); pins != 0) {
        return pins;
    }
    // The digest in card byte order.
    std::uint8_t reversed[kWorkRoom];
    std::uint32_t reversed_length = kWorkRoom;
    if (hashing == Hashing::kHashData) {
        std::uint8_t digest[kWorkRoom];
        std::uint32_t digest_length = kWorkRoom;
        if (DigestData(data, length, digest, &digest_length) != 0) {
            return TESSERA_E_HASH_FAILED;
        }
        if (ReverseBytes(digest, digest_length, reversed, &reversed_length) != 0) {
            return TESSERA_E_REVERSE_FAILED;
        }
    } else {
        // The caller's digest; more than 200 bytes does not fit the work buffer.
        if (length > kWorkRoom || ReverseBytes(data, length, reversed, &reversed_length) != 0) {
            return TESSERA_E_REVERSE_FAILED;
        }
    }
    // Lc stays 0x14 whatever the digest length; the caller is expected to pass 20 bytes.
    Command command;
    std::uint8_t response[kResponseRoom];
    std::uint8_t response_length = 0;
    if (!LoadTemplate(kSignDigest, &command) || !AppendData(&command, reversed, reversed_length) ||
        Exchange(handle, command, &response_length, response) != kSwOk) {
        return TESSERA_E_SIGN_COMMAND_FAILED;
    }
    if (signature_length == nullptr) {
        return TESSERA_E_REVERSE_FAILED;
    }
    std::uint32_t room = *signature_length;
    if (ReverseBytes(response, response_length, signature, &room) != 0) {
        return TESSERA_E_REVERSE_FAILED;
    }
    *signature_length = room;
    return TESSERA_OK;
}

}  // namespace
}  // namespace tessera

using namespace tessera;

extern "C" {

int32_t TESSERA_CALL Tessera_Double_SignProc1(int32_t handle, uint32_t /*reserved*/,
                                              const uint8_t* data, uint32_t length,
                                              uint8_t* signature, uint32_t* signature_length,
                                              const uint8_t* pin) {
    return Sign(handle, true, Hashing::kHashData, data, length, signature, signature_length, pin);
}

int32_t TESSERA_CALL Tessera_Double_SignProc_Sp(int32_t handle, uint32_t /*reserved*/,
                                                const uint8_t* data, uint32_t length,
                                                uint8_t* signature, uint32_t* signature_length,
                                                const uint8_t* pin) {
    return Sign(handle, false, Hashing::kHashData, data, length, signature, signature_length, pin);
}

int32_t TESSERA_CALL Tessera_Double_SignDigest1(int32_t handle, uint32_t /*reserved*/,
                                                const uint8_t* digest, uint32_t digest_length,
                                                uint8_t* signature, uint32_t* signature_length,
                                                const uint8_t* pin) {
    return Sign(handle, true, Hashing::kCallerDigest, digest, digest_length, signature,
                signature_length, pin);
}

#if defined(TESSERA_EDITION_TOKEN)
int32_t TESSERA_CALL Tessera_Sign_NoHash1(int32_t handle, uint32_t reserved, const uint8_t* digest,
                                          uint32_t digest_length, uint8_t* signature,
                                          uint32_t* signature_length, const uint8_t* pin) {
    return Tessera_Double_SignDigest1(handle, reserved, digest, digest_length, signature,
                                      signature_length, pin);
}
#endif

}  // extern "C"
