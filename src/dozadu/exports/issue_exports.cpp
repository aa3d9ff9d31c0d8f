// Exports of the card-issuing family (issuing edition).
#include "exports/api.h"
#include "exports/codes.h"

#if defined(TESSERA_EDITION_ISSUING)

#include "issue/issue.h"

namespace tessera {
namespace {

// Outcomes of formatting, initialising and writing a card. kWarning reads as
// TESSERA_E_RESET_WARNING here, not as a PIN warning as in the certificate family.
constexpr PublicCode kIssueCodes[] = {
    {Status::kOk, TESSERA_OK},
    {Status::kWarning, TESSERA_E_RESET_WARNING},
    {Status::kNoHandle, TESSERA_E_NO_HANDLE},
    {Status::kArgRange, TESSERA_E_ARG_RANGE},
    {Status::kChallengeFailed, TESSERA_E_CHALLENGE_FAILED},
    {Status::kExternalAuthFailed, TESSERA_E_EXTERNAL_AUTH_FAILED},
    {Status::kPinBlocked, TESSERA_E_PIN_BLOCKED},
    {Status::kReissueRefused, TESSERA_E_REISSUE_REFUSED},
    {Status::kSelectMf, TESSERA_E_SELECT_MF},
    {Status::kIssuerCode, TESSERA_E_ISSUER_CODE},
    {Status::kCreateMf, TESSERA_E_CREATE_MF},
    {Status::kCreate1001, TESSERA_E_CREATE_1001},
    {Status::kCreate1002, TESSERA_E_CREATE_1002},
    {Status::kCreate1003, TESSERA_E_CREATE_1003},
    {Status::kCreate1004, TESSERA_E_CREATE_1004},
    {Status::kCreate1005, TESSERA_E_CREATE_1005},
    {Status::kCreate1006, TESSERA_E_CREATE_1006},
    {Status::kCreate1007, TESSERA_E_CREATE_1007},
    {Status::kCreate1008, TESSERA_E_CREATE_1008},
    {Status::kInstallAuthKey, TESSERA_E_INSTALL_AUTH_KEY},
    {Status::kInstallPin, TESSERA_E_INSTALL_PIN},
    {Status::kInstallUnlock03, TESSERA_E_INSTALL_UNLOCK_03},
    {Status::kInstallUnlock04, TESSERA_E_INSTALL_UNLOCK_04},
    {Status::kKeyPair, TESSERA_E_KEY_PAIR},
    {Status::kPublicKeyRead, TESSERA_E_PUBLIC_KEY_READ},
    {Status::kIssuingState, TESSERA_E_ISSUING_STATE},
    {Status::kTerminated, TESSERA_E_TERMINATED},
    {Status::kFormat, TESSERA_E_FORMAT},
    {Status::kSelectCert, TESSERA_E_SELECT_CERT},
    {Status::kSelect1006, TESSERA_E_SELECT_1006},
    {Status::kSelect1002, TESSERA_E_SELECT_1002},
    {Status::kSelect1005, TESSERA_E_SELECT_1005},
    {Status::kSelect1004, TESSERA_E_SELECT_1004},
    {Status::kSelectCardInfo, TESSERA_E_SELECT_CARD_INFO},
    {Status::kCloseIssuing, TESSERA_E_CLOSE_ISSUING},
    {Status::kWriteChunk, TESSERA_E_WRITE_CHUNK},
    {Status::kSecureEncryptFailed, TESSERA_E_SM_ENCRYPT_FAILED},
    {Status::kWriteKey05, TESSERA_E_WRITE_KEY_05},
    {Status::kWriteKey08, TESSERA_E_WRITE_KEY_08},
    {Status::kWriteKey09, TESSERA_E_WRITE_KEY_09},
    {Status::kCardKeys, TESSERA_E_CARD_KEYS},
    {Status::kCardState1, TESSERA_E_CARD_STATE_1},
    {Status::kCardState2, TESSERA_E_CARD_STATE_2},
    {Status::kCardState3, TESSERA_E_CARD_STATE_3},
    {Status::kCardState4, TESSERA_E_CARD_STATE_4},
    {Status::kCardStateAtIssue, TESSERA_E_CARD_STATE_AT_ISSUE},
};
// Checked because ToPublic stops at the first match: a duplicated status would make its second
// code unreachable.
static_assert(EachOutcomeOnce(kIssueCodes));

std::int32_t IssueCode(const Result& result) {
    // The fallback is the same code as kCardKeys, so an outcome missing from the table cannot be
    // told apart from a failure to set up card keys. kCardRefused passes the card's status word on
    // instead.
    return ToPublic(kIssueCodes, result, TESSERA_E_CARD_KEYS);
}

}  // namespace
}  // namespace tessera

using namespace tessera;

extern "C" {

// No argument is checked here; the handle goes straight to FormatCard.
int32_t TESSERA_CALL Tessera_FormatCard1(int32_t handle) {
    return IssueCode(FormatCard(handle));
}

int32_t TESSERA_CALL Tessera_InitCard1(int32_t handle, uint8_t* public_key,
                                       uint32_t* public_key_length, const char* issuer_code) {
    // Null pointers are refused before any card command is sent. The result is the same code as a
    // kArgRange outcome, so callers see a single argument error either way.
    if (public_key == nullptr || public_key_length == nullptr || issuer_code == nullptr) {
        return TESSERA_E_ARG_RANGE;
    }
    return IssueCode(InitCard(handle, public_key, public_key_length, issuer_code));
}

int32_t TESSERA_CALL Tessera_WriteCard1(int32_t handle, const uint8_t* sign_cert,
                                        const uint8_t* object_1006, const uint8_t* object_1002,
                                        const uint8_t* object_1005, const uint8_t* object_1004,
                                        uint32_t /*reserved7*/, uint32_t /*reserved8*/,
                                        const char* card_info, uint32_t /*reserved10*/,
                                        const uint8_t* unlock_code) {
    // The three reserved arguments are dropped. The seven pointers are passed on in this order as
    // one braced initializer, so its field order must match what WriteCard expects. None of them
    // is checked for null here.
    return IssueCode(WriteCard(handle, {sign_cert, object_1006, object_1002, object_1005,
                                        object_1004, card_info, unlock_code}));
}

}  // extern "C"

#endif
