// Certificates: the card's certificate file, public keys and the split for verification.
#pragma once

#include <cstdint>

#include "session/result.h"

namespace tessera {

// Size of the card's certificate file, and so the most a certificate read ever writes.
inline constexpr std::uint32_t kCertificateFileSize = 2048;
// The most a certificate may declare to have its public key taken (issuing edition).
inline constexpr std::uint32_t kCertificateWorkRoom = 3000;
inline constexpr std::uint32_t kDerPublicKeySize = 140;

// Reads the selected certificate file from offset 0 into `out` (room kCertificateFileSize).
// kOk with *length set, or kReadCert.
[[nodiscard]] Result ReadCertificateFile(std::int32_t handle, std::uint8_t* out,
                                         std::uint32_t* length);

// The application PIN, SELECT of the certificate file and its read: kOk, kWarning,
// kAppPinRefused, kSelectCert, kReadCert (also for no buffer to read into).
[[nodiscard]] Result ReadSignCertificate(std::int32_t handle, std::uint8_t* cert,
                                         std::uint32_t* cert_length);

// The size a certificate or DER object declares in its outer header: 30 81 LL gives LL + 3,
// 30 82 HH LL gives HHLL + 4; anything else 0.  Reads at most 4 bytes, and only as many as
// `available`.
[[nodiscard]] std::uint32_t CertificateLength(const std::uint8_t* cert,
                                              std::uint32_t available = 4);

// The certificate's public key in this edition's verification form, reading at most
// `available` bytes of the certificate.  kOk; kNoPublicKey, or the base library's code.
[[nodiscard]] Result PublicKeyOf(const std::uint8_t* cert, std::uint32_t available,
                                 std::uint8_t* key, std::uint32_t* key_length);

// The public key of a certificate whose declared length the caller vouches for.
[[nodiscard]] Result UserPublicKey(const std::uint8_t* cert, std::uint8_t* key,
                                   std::uint32_t* key_length);

// One field of a certificate through the base library: kOk, or the base library's code.
[[nodiscard]] Result CertificateField(std::uint32_t cert_length, const std::uint8_t* cert,
                                      std::int32_t item, std::int32_t* reserved,
                                      std::uint32_t* value_length, std::uint8_t* value);

// Checks a certificate against the CA certificate file and a time "YYYYMMDDhhmmss" (null or
// empty: now, in UTC): kOk, kNoCaFile, kCertBadSignature, kCertNotYetValid, kCertExpired,
// kCertUnusable.
[[nodiscard]] Result CheckCertificate(std::uint32_t cert_length, const std::uint8_t* cert,
                                      const char* time);

// The PEM body (Base64) of `length` bytes.  *text_length: room in, needed length out (also on
// kPemNoRoom).  kOk, kPemNoInput, kPemNoRoom, kPemBadInput.
[[nodiscard]] Result EncodePem(const std::uint8_t* data, std::uint32_t length, char* text,
                               std::uint32_t* text_length);
// Decodes one unbroken run of Base64 characters; results as EncodePem.
[[nodiscard]] Result DecodePem(const char* text, std::uint32_t length, std::uint8_t* data,
                               std::uint32_t* data_length);

// Splits a certificate into its TBSCertificate element (tag, length and content) and its
// signature value, reading only `size` bytes.  Rooms in, lengths out.  False when it cannot.
[[nodiscard]] bool SplitCertificate(const std::uint8_t* cert, std::uint32_t size, std::uint8_t* tbs,
                                    std::uint32_t* tbs_length, std::uint8_t* signature,
                                    std::uint32_t* signature_length);

}  // namespace tessera
