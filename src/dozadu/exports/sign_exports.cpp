// Exports of the signing and verification families.
#include "exports/api.h"
#include "exports/codes.h"
#include "session/reader.h"
#include "sign/sign.h"
#include "sign/verify.h"

namespace tessera {
namespace {

// Signing's public codes. A wrong PIN maps to TESSERA_E_SIGN_PIN_WRONG rather than the PIN
// family's code, and Sign passes TESSERA_E_SIGN_COMMAND_FAILED to ToPublic as the fallback.
constexpr PublicCode kSignCodes[] = {
    {Status::kOk, TESSERA_OK},
    {Status::kWarning, TESSERA_E_APP_PIN_WARNING},
    {Status::kAppPinRefused, TESSERA_E_APP_PIN_FAILED},
    {Status::kPinBlocked, TESSERA_E_PIN_BLOCKED},
    {Status::kPinWrong, TESSERA_E_SIGN_PIN_WRONG},
    {Status::kHashFailed, TESSERA_E_HASH_FAILED},
    {Status::kReverseFailed, TESSERA_E_REVERSE_FAILED},
    {Status::kSignCommandFailed, TESSERA_E_SIGN_COMMAND_FAILED},
    {Status::kNoReaderLibrary, TESSERA_E_NO_READER_LIBRARY},
};
static_assert(EachOutcomeOnce(kSignCodes));

// Verification takes no handle, so this table has no reader-library or handle entries. It lists
// only argument, hashing, digest-info, block and mismatch outcomes.
constexpr PublicCode kVerifyCodes[] = {
    {Status::kOk, TESSERA_OK},
    {Status::kKeyTooShort, TESSERA_E_KEY_TOO_SHORT},
    {Status::kArgFirst, TESSERA_E_ARG_FIRST},
    {Status::kArgSecond, TESSERA_E_ARG_SECOND},
    {Status::kArgRange, TESSERA_E_ARG_RANGE},
    {Status::kHashFailed, TESSERA_E_HASH_FAILED},
    {Status::kDigestInfoFailed, TESSERA_E_DIGEST_INFO_FAILED},
    {Status::kBlockFailed, TESSERA_E_BLOCK_FAILED},
    {Status::kSignatureMismatch, TESSERA_E_SIGNATURE_MISMATCH},
};
static_assert(EachOutcomeOnce(kVerifyCodes));

// Shared body of every signing export. app_pin is passed through to SignOnCard and is true for
// every export except Tessera_Double_SignProc_Sp. hashing is kHashData when the caller passes
// data, and kCallerDigest when the caller passes a digest. The reader is checked first, so
// SignOnCard never runs without the library.
std::int32_t Sign(std::int32_t handle, bool app_pin, Hashing hashing, const std::uint8_t* data,
                  std::uint32_t length, std::uint8_t* signature, std::uint32_t* signature_length,
                  const std::uint8_t* pin) {
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    return ToPublic(
        kSignCodes,
        SignOnCard(handle, app_pin, hashing, data, length, signature, signature_length, pin),
        TESSERA_E_SIGN_COMMAND_FAILED);
}

// Translates a verification Result, with TESSERA_E_SIGNATURE_MISMATCH as the fallback argument
// handed to ToPublic.
std::int32_t VerifyCode(const Result& result) {
    return ToPublic(kVerifyCodes, result, TESSERA_E_SIGNATURE_MISMATCH);
}

}  // namespace
}  // namespace tessera

using namespace tessera;

extern "C" {

// Passes the caller's data with kHashData and app_pin true.
int32_t TESSERA_CALL Tessera_Double_SignProc1(int32_t handle, uint32_t /*reserved*/,
                                              const uint8_t* data, uint32_t length,
                                              uint8_t* signature, uint32_t* signature_length,
                                              const uint8_t* pin) {
    return Sign(handle, true, Hashing::kHashData, data, length, signature, signature_length, pin);
}

// Differs from Tessera_Double_SignProc1 only in passing app_pin false to Sign.
int32_t TESSERA_CALL Tessera_Double_SignProc_Sp(int32_t handle, uint32_t /*reserved*/,
                                                const uint8_t* data, uint32_t length,
                                                uint8_t* signature, uint32_t* signature_length,
                                                const uint8_t* pin) {
    return Sign(handle, false, Hashing::kHashData, data, length, signature, signature_length, pin);
}

// The caller supplies the digest (kCallerDigest), so digest_length is the digest's length rather
// than the message's.
int32_t TESSERA_CALL Tessera_Double_SignDigest1(int32_t handle, uint32_t /*reserved*/,
                                                const uint8_t* digest, uint32_t digest_length,
                                                uint8_t* signature, uint32_t* signature_length,
                                                const uint8_t* pin) {
    return Sign(handle, true, Hashing::kCallerDigest, digest, digest_length, signature,
                signature_length, pin);
}

// Both reserved words are ignored. The key, data and signature go straight to VerifySignedData,
// whose Result VerifyCode translates; no handle or reader is involved.
int32_t TESSERA_CALL Tessera_Double_VerifyProc1(uint32_t /*reserved1*/, uint32_t /*reserved2*/,
                                                const uint8_t* public_key,
                                                uint32_t public_key_length, const uint8_t* data,
                                                uint32_t length, const uint8_t* signature,
                                                uint32_t signature_length) {
    return VerifyCode(
        VerifySignedData(public_key, public_key_length, data, length, signature, signature_length));
}

#if defined(TESSERA_EDITION_TOKEN)
// Makes the same Sign call as Tessera_Double_SignDigest1, but is exported only in the token
// edition.
int32_t TESSERA_CALL Tessera_Sign_NoHash1(int32_t handle, uint32_t /*reserved*/,
                                          const uint8_t* digest, uint32_t digest_length,
                                          uint8_t* signature, uint32_t* signature_length,
                                          const uint8_t* pin) {
    return Sign(handle, true, Hashing::kCallerDigest, digest, digest_length, signature,
                signature_length, pin);
}

// Checks a signature against a caller-supplied digest and a modulus, with no hashing here; it is
// exported only in the token edition.
int32_t TESSERA_CALL Tessera_Verify_NoHash1(uint32_t /*reserved1*/, uint32_t /*reserved2*/,
                                            const uint8_t* modulus, uint32_t modulus_length,
                                            const uint8_t* digest, uint32_t digest_length,
                                            const uint8_t* signature, uint32_t signature_length) {
    return VerifyCode(
        VerifyDigest(modulus, modulus_length, digest, digest_length, signature, signature_length));
}
#endif

}  // extern "C"
