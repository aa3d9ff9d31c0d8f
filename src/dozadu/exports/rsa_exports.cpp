// Exports of the RSA family (token edition): encryption on the host, decryption on the card.
#include "exports/api.h"
#include "exports/codes.h"

#if defined(TESSERA_EDITION_TOKEN)

#include "session/reader.h"
#include "sign/pkcs1.h"
#include "sign/rsa.h"

namespace tessera {
namespace {

// Public codes for the RSA calls; kReverseFailed also serves as the fallback that RsaCode hands to
// ToPublic.
constexpr PublicCode kRsaCodes[] = {
    {Status::kOk, TESSERA_OK},
    {Status::kWarning, TESSERA_E_APP_PIN_WARNING},
    {Status::kAppPinRefused, TESSERA_E_APP_PIN_FAILED},
    {Status::kArgFirst, TESSERA_E_ARG_FIRST},
    {Status::kArgSecond, TESSERA_E_ARG_SECOND},
    {Status::kNoHandle, TESSERA_E_NO_HANDLE},
    {Status::kArgRange, TESSERA_E_ARG_RANGE},
    {Status::kChallengeFailed, TESSERA_E_CHALLENGE_FAILED},
    {Status::kReverseFailed, TESSERA_E_REVERSE_FAILED},
    {Status::kDecryptCommandFailed, TESSERA_E_DECRYPT_COMMAND_FAILED},
    {Status::kNoReaderLibrary, TESSERA_E_NO_READER_LIBRARY},
};
static_assert(EachOutcomeOnce(kRsaCodes));

std::int32_t RsaCode(const Result& result) {
    return ToPublic(kRsaCodes, result, TESSERA_E_REVERSE_FAILED);
}

}  // namespace
}  // namespace tessera

using namespace tessera;

extern "C" {

// Arguments are checked in a fixed order (modulus, then plaintext, then sizes and output), so each
// failure has its own code. A null modulus gives TESSERA_E_ARG_FIRST even when every other
// argument is also bad. The output buffer must announce room for at least one RSA block, the size
// of the encrypted result.
int32_t TESSERA_CALL Tessera_rsaPubkeyEncrypt1(const uint8_t* modulus, const uint8_t* plaintext,
                                               uint32_t plaintext_length, uint8_t* out,
                                               uint32_t* out_length, int32_t handle) {
    if (modulus == nullptr) {
        return TESSERA_E_ARG_FIRST;
    }
    if (plaintext == nullptr || plaintext_length == 0) {
        return TESSERA_E_ARG_SECOND;
    }
    if (plaintext_length > kMaxPlaintext || out_length == nullptr || *out_length < kRsaBlockSize ||
        out == nullptr) {
        return TESSERA_E_ARG_RANGE;
    }
    // The handle is checked where the padding is drawn from the card.
    return RsaCode(EncryptForCard(handle, modulus, plaintext, plaintext_length, out, out_length));
}

// Every size check comes before ReaderReady, so a bad buffer is reported as TESSERA_E_ARG_RANGE
// even when the reader library is missing. The ciphertext must be exactly one block long, and out
// must have room for a whole block.
int32_t TESSERA_CALL Tessera_rsaPrikeyDecrypt1(uint32_t /*reserved*/, const uint8_t* ciphertext,
                                               uint32_t ciphertext_length, uint8_t* out,
                                               uint32_t* out_length, int32_t handle) {
    if (ciphertext_length != kRsaBlockSize || out_length == nullptr ||
        *out_length < kRsaBlockSize || out == nullptr) {
        return TESSERA_E_ARG_RANGE;
    }
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    return RsaCode(DecryptOnCard(handle, ciphertext, out, out_length));
}

}  // extern "C"

#endif
