// RSA encryption on the host with padding bytes drawn from the card, and decryption on the
// card (token edition).
//
// Encryption block for a plaintext of L bytes (PKCS #1 v1.5, block type 2):
//
//   00 02 | 125-L non-zero random bytes from the card | 00 | plaintext (L)
//   0  1    2 .. 126-L                                  127-L 128-L .. 127
#include "session/edition.h"

#if defined(TESSERA_EDITION_TOKEN)

#include <cstring>

#include "pin/pin.h"
#include "platform/wipe.h"
#include "session/apdu.h"
#include "session/card_info.h"
#include "session/commands.h"
#include "sign/pkcs1.h"
#include "sign/rsa.h"
#include "tessera/client_library.h"

namespace tessera {
namespace {

constexpr std::uint32_t kMinPadding = 8;
// A card that keeps answering zero bytes would otherwise be asked for ever.
constexpr int kMaxDraws = 64;

}  // namespace

Result BuildEncryptionBlock(std::int32_t handle, const std::uint8_t* plaintext,
                            std::uint32_t length, std::uint8_t* block, std::uint32_t capacity) {
    if (capacity < kRsaBlockSize || length > kMaxPlaintext) {
        return Status::kArgRange;
    }
    std::memset(block, 0, kRsaBlockSize);
    block[1] = 0x02;
    const std::uint32_t padding = kRsaBlockSize - 3 - length;
    for (int draw = 0;; ++draw) {
        if (draw == kMaxDraws) {
            return Status::kChallengeFailed;
        }
        if (const Result drawn = DrawRandom(handle, block + 2, &padding); !drawn.ok()) {
            return drawn;
        }
        if (std::memchr(block + 2, 0x00, padding) == nullptr) {
            break;
        }
    }
    block[2 + padding] = 0x00;
    std::memcpy(block + kRsaBlockSize - length, plaintext, length);
    return Status::kOk;
}

Result EncryptForCard(std::int32_t handle, const std::uint8_t* modulus,
                      const std::uint8_t* plaintext, std::uint32_t length, std::uint8_t* out,
                      std::uint32_t* out_length) {
    std::uint8_t modulus_copy[kRsaBlockSize];
    std::memcpy(modulus_copy, modulus, sizeof modulus_copy);
    const std::uint8_t exponent[3] = {0x01, 0x00, 0x01};
    if (const Result built = BuildEncryptionBlock(handle, plaintext, length, out, *out_length);
        !built.ok()) {
        return built;
    }
    const std::int32_t written = SoftWare_RSA_Publickey_Encrypt(
        out, exponent, sizeof exponent, modulus_copy, kRsaBlockSize, kRsaBlockSize);
    // A modulus the block does not lie below cannot encrypt it; the output holds no ciphertext.
    if (written != static_cast<std::int32_t>(kRsaBlockSize)) {
        return Status::kArgRange;
    }
    *out_length = static_cast<std::uint32_t>(written);
    return Status::kOk;
}

namespace {

// All-ones when x is 0, else 0; x is a byte value.
std::uint32_t ZeroMask(std::uint32_t x) {
    return 0U - ((x - 1U) >> 31);
}

// All-ones when a < b; both below 2^31.
std::uint32_t LessMask(std::uint32_t a, std::uint32_t b) {
    return 0U - ((a - b) >> 31);
}

}  // namespace

std::uint32_t FindEncryptionPlaintext(const std::uint8_t* block) {
    // 00 02, then at least eight non-zero padding bytes, then the 00 that ends them.  Every byte
    // is read exactly once and none decides a branch or an address: the caller learns a verdict
    // and an offset, nothing about which test failed.
    std::uint32_t good = ZeroMask(block[0]) & ZeroMask(block[1] ^ 0x02U);
    std::uint32_t found = 0;
    std::uint32_t separator = 0;
    for (std::uint32_t i = 2; i < kRsaBlockSize; ++i) {
        const std::uint32_t zero = ZeroMask(block[i]);
        separator |= zero & ~found & i;
        found |= zero;
    }
    good &= found & ~LessMask(separator, 2 + kMinPadding);
    return (separator + 1) & good;
}

namespace {

Result DecryptBlock(std::int32_t handle, const std::uint8_t* ciphertext, std::uint8_t* block,
                    std::uint8_t* out, std::uint32_t* out_length) {
    std::uint8_t reversed[kBufferRoom];
    std::uint32_t reversed_length = kBufferRoom;
    if (ReverseBytes(ciphertext, kRsaBlockSize, reversed, &reversed_length) != 0) {
        return Status::kReverseFailed;
    }
    Response response;
    if (!Done(Exchange(handle, commands::kDecrypt, reversed, reversed_length, &response))) {
        return Status::kDecryptCommandFailed;
    }
    // Only a whole 128-byte block can be unpadded.
    std::uint32_t block_length = kBufferRoom;
    if (response.length != kRsaBlockSize ||
        ReverseBytes(response.bytes, response.length, block, &block_length) != 0) {
        return Status::kReverseFailed;
    }
    // One outcome for every malformed block, so that the library tells a caller no more about
    // a forged ciphertext than that it is not one.
    const std::uint32_t start = FindEncryptionPlaintext(block);
    if (start == 0) {
        return Status::kReverseFailed;
    }
    const std::uint32_t length = kRsaBlockSize - start;
    std::memcpy(out, block + start, length);
    *out_length = length;
    return Status::kOk;
}

}  // namespace

Result DecryptOnCard(std::int32_t handle, const std::uint8_t* ciphertext, std::uint8_t* out,
                     std::uint32_t* out_length) {
    if (const Result app = VerifyAppPin(handle); !app.ok()) {
        return app;
    }
    std::uint8_t block[kBufferRoom];
    const Result result = DecryptBlock(handle, ciphertext, block, out, out_length);
    platform::Wipe(block, sizeof block);
    return result;
}

}  // namespace tessera

#endif
