// Signing on the card: the host hashes (or takes the caller's digest), the card performs the
// private-key operation.  The digest goes to the card and the signature comes back in card
// byte order (least significant byte first); both are reversed at the crossing.
#include "sign/sign.h"

#include "pin/pin.h"
#include "session/apdu.h"
#include "session/commands.h"
#include "sign/pkcs1.h"
#include "sign/sha1.h"

namespace tessera {
namespace {

// Presents the PINs the operation needs.
Result PresentPins(std::int32_t handle, bool app_pin, const std::uint8_t* pin) {
    if (app_pin) {
        if (const Result app = VerifyAppPin(handle); !app.ok()) {
            return app;
        }
    }
    return VerifyUserPin(handle, pin);
}

}  // namespace

Result SignOnCard(std::int32_t handle, bool app_pin, Hashing hashing, const std::uint8_t* data,
                  std::uint32_t length, std::uint8_t* signature, std::uint32_t* signature_length,
                  const std::uint8_t* pin) {
    if (const Result pins = PresentPins(handle, app_pin, pin); !pins.ok()) {
        return pins;
    }
    // The digest in card byte order.
    std::uint8_t reversed[kBufferRoom];
    std::uint32_t reversed_length = kBufferRoom;
    if (hashing == Hashing::kHashData) {
        std::uint8_t digest[kBufferRoom];
        std::uint32_t digest_length = kBufferRoom;
        if (DigestData(data, length, digest, &digest_length) != 0) {
            return Status::kHashFailed;
        }
        if (ReverseBytes(digest, digest_length, reversed, &reversed_length) != 0) {
            return Status::kReverseFailed;
        }
    } else {
        // The caller's digest; more than 200 bytes does not fit the work buffer.
        if (length > kBufferRoom || ReverseBytes(data, length, reversed, &reversed_length) != 0) {
            return Status::kReverseFailed;
        }
    }
    // Lc stays 0x14 whatever the digest length; the caller is expected to pass 20 bytes.
    Response response;
    if (!Done(Exchange(handle, commands::kSignDigest, reversed, reversed_length, &response))) {
        return Status::kSignCommandFailed;
    }
    if (signature_length == nullptr) {
        return Status::kReverseFailed;
    }
    std::uint32_t room = *signature_length;
    if (ReverseBytes(response.bytes, response.length, signature, &room) != 0) {
        return Status::kReverseFailed;
    }
    *signature_length = room;
    return Status::kOk;
}

}  // namespace tessera
