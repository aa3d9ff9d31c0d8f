// Exports of the certificate families (read, fields, check) and of the PEM body codec.
#include "cert/cert.h"
#include "exports/api.h"
#include "exports/codes.h"
#include "session/reader.h"

namespace tessera {
namespace {

// Outcomes of reading a certificate or its public key. Any status not listed here comes out as
// TESSERA_E_READ_CERT through CertReadCode, and kCardRefused or kBaseLibrary pass their own number
// through ToPublic before this table is searched.
constexpr PublicCode kCertReadCodes[] = {
    {Status::kOk, TESSERA_OK},
    {Status::kWarning, TESSERA_E_APP_PIN_WARNING},
    {Status::kAppPinRefused, TESSERA_E_APP_PIN_FAILED},
    {Status::kNoPublicKey, TESSERA_E_NO_PUBLIC_KEY},
    {Status::kSelectCert, TESSERA_E_SELECT_CERT},
    {Status::kReadCert, TESSERA_E_READ_CERT},
    {Status::kNoReaderLibrary, TESSERA_E_NO_READER_LIBRARY},
};
// ToPublic returns the first matching entry, so a status listed twice would silently hide its
// later code; this check stops such a table from compiling.
static_assert(EachOutcomeOnce(kCertReadCodes));

// A valid certificate is reported as TESSERA_CERT_VALID rather than TESSERA_OK, and any unlisted
// outcome of CheckCertificate becomes TESSERA_CERT_UNUSABLE.
constexpr PublicCode kCertCheckCodes[] = {
    {Status::kOk, TESSERA_CERT_VALID},
    {Status::kCertBadSignature, TESSERA_CERT_BAD_SIGNATURE},
    {Status::kCertNotYetValid, TESSERA_CERT_NOT_YET_VALID},
    {Status::kCertExpired, TESSERA_CERT_EXPIRED},
    {Status::kCertUnusable, TESSERA_CERT_UNUSABLE},
    {Status::kNoCaFile, TESSERA_E_NO_CA_FILE},
};
static_assert(EachOutcomeOnce(kCertCheckCodes));

// Shared by the encode and decode exports; an unlisted outcome of either becomes
// TESSERA_PEM_BAD_INPUT.
constexpr PublicCode kPemCodes[] = {
    {Status::kOk, TESSERA_OK},
    {Status::kPemNoInput, TESSERA_PEM_NO_INPUT},
    {Status::kPemNoRoom, TESSERA_PEM_NO_ROOM},
    {Status::kPemBadInput, TESSERA_PEM_BAD_INPUT},
};
static_assert(EachOutcomeOnce(kPemCodes));

// GetCertInfo1 passes the base library's code on: kOk is its 0, every failure its own code
// (negative, so that the general failure below, which no outcome reaches, cannot be taken for
// one of them).
constexpr PublicCode kCertInfoCodes[] = {
    {Status::kOk, TESSERA_OK},
};
// Given as the fallback in GetCertInfo1, so it is returned for any status other than kOk and
// kBaseLibrary, and for kBaseLibrary with a detail of 0.
constexpr std::int32_t kBaseLibraryInternal = -7;

std::int32_t CertReadCode(const Result& result) {
    return ToPublic(kCertReadCodes, result, TESSERA_E_READ_CERT);
}

std::int32_t PemCode(const Result& result) {
    return ToPublic(kPemCodes, result, TESSERA_PEM_BAD_INPUT);
}

}  // namespace
}  // namespace tessera

using namespace tessera;

extern "C" {

// The reader is checked before anything is read, so without one the export returns
// TESSERA_E_NO_READER_LIBRARY without touching the card.
int32_t TESSERA_CALL Tessera_GetSignCert1(int32_t handle, uint8_t* cert, uint32_t* cert_length) {
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    return CertReadCode(ReadSignCertificate(handle, cert, cert_length));
}

// Works on certificate bytes already in memory, so it takes no handle and does no reader check.
int32_t TESSERA_CALL GetUsrPubKey1(const uint8_t* cert, uint8_t* key, uint32_t* key_length) {
    return CertReadCode(UserPublicKey(cert, key, key_length));
}

int32_t TESSERA_CALL GetCertInfo1(uint32_t cert_length, const uint8_t* cert, int32_t item,
                                  int32_t* reserved, uint32_t* value_length, uint8_t* value) {
    return ToPublic(kCertInfoCodes,
                    CertificateField(cert_length, cert, item, reserved, value_length, value),
                    kBaseLibraryInternal);
}

// The first argument is ignored; the time text goes to CheckCertificate as given.
int32_t TESSERA_CALL GetCertVerified1(uint32_t /*reserved*/, uint32_t cert_length,
                                      const uint8_t* cert, const char* time) {
    return ToPublic(kCertCheckCodes, CheckCertificate(cert_length, cert, time),
                    TESSERA_CERT_UNUSABLE);
}

int32_t TESSERA_CALL EncodePEMBlock1(const uint8_t* data, uint32_t length, char* text,
                                     uint32_t* text_length) {
    return PemCode(EncodePem(data, length, text, text_length));
}

int32_t TESSERA_CALL DecodePEMBlock1(const char* text, uint32_t length, uint8_t* data,
                                     uint32_t* data_length) {
    return PemCode(DecodePem(text, length, data, data_length));
}

}  // extern "C"
