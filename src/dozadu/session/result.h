// The outcome of every internal operation.  Internal code says what happened in these terms;
// only the exports turn an outcome into a public result code, through one table per export
// family (exports/codes.h), because one outcome has different numbers in different families.
#pragma once

#include <cstdint>

#include "session/status.h"

namespace tessera {

enum class [[nodiscard]] Status : std::uint8_t{
    kOk,
    // The reader and the card's reset.
    kWarning,  // the card answered 6200 (reset, application PIN, challenge)
    kOpenFailed,
    kResetFailed,
    kNoHandle,
    kCloseFailed,
    kCardState1,  // the reset data report card state 1 .. 4
    kCardState2,
    kCardState3,
    kCardState4,
    kCardRefused,  // the card refused with the status word in Result::detail
    kNoReaderLibrary,
    // Arguments.
    kArgFirst,
    kArgSecond,
    kArgRange,
    // Challenge and secure messaging.
    kChallengeFailed,
    kExternalAuthFailed,
    kSecureEncryptFailed,
    // PINs.
    kAppPinRefused,
    kPinWrong,
    kPinBlocked,
    kPinChangeRefused,
    kUnlockRefused,
    // Card files and certificates.
    kCardInfoRead,
    kSelectCardInfo,
    kSelectCert,
    kReadCert,
    kNoPublicKey,
    kNoCaFile,
    kCertBadSignature,
    kCertNotYetValid,
    kCertExpired,
    kCertUnusable,
    kBaseLibrary,  // the base library's own code in Result::detail
    // Signing, verification, RSA.
    kKeyTooShort,
    kHashFailed,
    kDigestInfoFailed,
    kBlockFailed,
    kReverseFailed,
    kSignCommandFailed,
    kSignatureMismatch,
    kDecryptCommandFailed,
    // PEM bodies.
    kPemNoInput,
    kPemNoRoom,
    kPemBadInput,
    // Card issuing.
    kSelectMf,
    kIssuerCode,
    kCreateMf,
    kCreate1001,
    kCreate1002,
    kCreate1003,
    kCreate1004,
    kCreate1005,
    kCreate1006,
    kCreate1007,
    kCreate1008,
    kInstallAuthKey,
    kInstallPin,
    kInstallUnlock03,
    kInstallUnlock04,
    kKeyPair,
    kPublicKeyRead,
    kIssuingState,
    kTerminated,
    kFormat,
    kSelect1006,
    kSelect1002,
    kSelect1005,
    kSelect1004,
    kCloseIssuing,
    kWriteChunk,
    kWriteKey05,
    kWriteKey08,
    kWriteKey09,
    kCardKeys,
    kReissueRefused,
    kCardStateAtIssue,
};

// An outcome, and for the two outcomes that carry a number of their own (kCardRefused,
// kBaseLibrary) that number.
struct [[nodiscard]] Result {
    Status status = Status::kOk;
    std::int32_t detail = 0;

    constexpr Result() = default;
    constexpr Result(Status s) : status(s) {}  // every Status is a Result

    static constexpr Result CardRefused(StatusWord sw) {
        Result result(Status::kCardRefused);
        result.detail = static_cast<std::int32_t>(Value(sw));
        return result;
    }
    static constexpr Result BaseLibrary(std::int32_t code) {
        Result result(Status::kBaseLibrary);
        result.detail = code;
        return result;
    }

    [[nodiscard]] constexpr bool ok() const { return status == Status::kOk; }
};

}  // namespace tessera
