// Exports of the session family (open, close, reset, identify) and of random bytes and the
// card-information record.
#include "exports/api.h"
#include "exports/codes.h"
#include "session/card_info.h"
#include "session/reader.h"
#include "session/session.h"

namespace tessera {
namespace {

// Public codes for opening, closing and resetting; a kWarning outcome becomes
// TESSERA_E_RESET_WARNING in this family.
constexpr PublicCode kSessionCodes[] = {
    {Status::kOk, TESSERA_OK},
    {Status::kWarning, TESSERA_E_RESET_WARNING},
    {Status::kOpenFailed, TESSERA_E_OPEN_FAILED},
    {Status::kResetFailed, TESSERA_E_RESET_FAILED},
    {Status::kNoHandle, TESSERA_E_NO_HANDLE},
    {Status::kCloseFailed, TESSERA_E_CLOSE_FAILED},
    {Status::kCardState1, TESSERA_E_CARD_STATE_1},
    {Status::kCardState2, TESSERA_E_CARD_STATE_2},
    {Status::kCardState3, TESSERA_E_CARD_STATE_3},
    {Status::kCardState4, TESSERA_E_CARD_STATE_4},
    {Status::kNoReaderLibrary, TESSERA_E_NO_READER_LIBRARY},
};
static_assert(EachOutcomeOnce(kSessionCodes));

// Random bytes and the card-information record share this table and its fallback,
// TESSERA_E_CHALLENGE_FAILED.
constexpr PublicCode kRandomInfoCodes[] = {
    {Status::kOk, TESSERA_OK},
    {Status::kWarning, TESSERA_E_RESET_WARNING},
    {Status::kNoHandle, TESSERA_E_NO_HANDLE},
    {Status::kArgRange, TESSERA_E_ARG_RANGE},
    {Status::kChallengeFailed, TESSERA_E_CHALLENGE_FAILED},
    {Status::kCardInfoRead, TESSERA_E_CARD_INFO_READ},
    {Status::kSelectCardInfo, TESSERA_E_SELECT_CARD_INFO},
    {Status::kNoReaderLibrary, TESSERA_E_NO_READER_LIBRARY},
};
static_assert(EachOutcomeOnce(kRandomInfoCodes));

std::int32_t SessionCode(const Result& result) {
    return ToPublic(kSessionCodes, result, TESSERA_E_RESET_FAILED);
}

std::int32_t RandomInfoCode(const Result& result) {
    return ToPublic(kRandomInfoCodes, result, TESSERA_E_CHALLENGE_FAILED);
}

// kOther, and any value outside the three enumerators, falls through the switch to
// TESSERA_CARD_OTHER.
std::int32_t KindCode(CardKind kind) {
    switch (kind) {
        case CardKind::kReaderCard:
            return TESSERA_CARD_READER_CARD;
        case CardKind::kUsbToken:
            return TESSERA_CARD_USB_TOKEN;
        case CardKind::kOther:
            break;
    }
    return TESSERA_CARD_OTHER;
}

}  // namespace
}  // namespace tessera

using namespace tessera;

extern "C" {

// A null handle pointer is refused with TESSERA_E_OPEN_FAILED before OpenReader could write
// through it. Tessera_Init1 does exactly the same.
int32_t TESSERA_CALL Tessera_InitEnv1(uint32_t port, int32_t* handle) {
    if (handle == nullptr) {
        return TESSERA_E_OPEN_FAILED;
    }
    return SessionCode(OpenReader(port, handle));
}

int32_t TESSERA_CALL Tessera_Init1(uint32_t port, int32_t* handle) {
    if (handle == nullptr) {
        return TESSERA_E_OPEN_FAILED;
    }
    return SessionCode(OpenReader(port, handle));
}

// The handle comes by pointer. A null pointer or a zero handle yields TESSERA_E_NO_HANDLE before
// the reader library is consulted.
int32_t TESSERA_CALL Tessera_ClearEnv1(int32_t* handle) {
    if (handle == nullptr || *handle == 0) {
        return TESSERA_E_NO_HANDLE;
    }
    if (!ReaderReady(*handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    return SessionCode(CloseReader(*handle));
}

// ResetCard's outcome is translated directly, with no ReaderReady check first.
int32_t TESSERA_CALL Tessera_Reset1(int32_t handle) {
    return SessionCode(ResetCard(handle));
}

// Success and failure share one return value. On success it is a TESSERA_CARD_* kind code,
// otherwise a session error code, so callers must tell the two ranges apart. kind starts as kOther
// so KindCode always reads a defined value.
int32_t TESSERA_CALL Tessera_IdentifyCard1(uint32_t port) {
    CardKind kind = CardKind::kOther;
    const Result result = IdentifyCard(port, &kind);
    return result.ok() ? KindCode(kind) : SessionCode(result);
}

int32_t TESSERA_CALL Tessera_GetRanum1(int32_t handle, uint8_t* out, const uint32_t* length) {
    return RandomInfoCode(DrawRandom(handle, out, length));
}

// Here ReaderReady is checked before the pointers, so a missing reader library takes precedence
// over a null buffer; the RSA decrypt export uses the opposite order.
int32_t TESSERA_CALL Tessera_GetCardInfo1(int32_t handle, uint8_t* out, uint32_t* length) {
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    if (out == nullptr || length == nullptr) {
        return TESSERA_E_ARG_RANGE;
    }
    return RandomInfoCode(ReadCardInfo(handle, out, length));
}

}  // extern "C"
