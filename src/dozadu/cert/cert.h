// Certificates: the card's certificate file, public keys and the split for verification.
#pragma once

#include <cstdint>

namespace tessera {

// Size of the card's certificate file, and so the most a certificate read ever writes.
inline constexpr std::uint32_t kCertificateFileSize = 2048;
// The most a certificate may declare to have its public key taken (issuing edition).
inline constexpr std::uint32_t kCertificateWorkRoom = 3000;
inline constexpr std::uint32_t kDerPublicKeySize = 140;

// Reads the selected certificate file from offset 0 into `out` (room kCertificateFileSize).
// 0 with *length set, or 490.
[[nodiscard]] std::int32_t ReadCertificateFile(std::int32_t handle, std::uint8_t* out,
                                               std::uint32_t* length);

// Total DER length from the outer header: 30 81 LL gives LL + 3, 30 82 HH LL gives
// HHLL + 4; anything else 0.  Reads at most 4 bytes, and only as many as `available`.
[[nodiscard]] std::uint32_t CertificateLength(const std::uint8_t* cert,
                                              std::uint32_t available = 4);

// Total size (header and content) of the DER element at `der`, for definite lengths of up to
// three length bytes; 0 when the header does not fit `available` or is not of that form.
[[nodiscard]] std::uint32_t DerElementSize(const std::uint8_t* der, std::uint32_t available);

// The certificate's public key in this edition's verification form, reading at most
// `available` bytes of the certificate.  0 done, non-zero when there is none.
[[nodiscard]] std::int32_t PublicKeyOf(const std::uint8_t* cert, std::uint32_t available,
                                       std::uint8_t* key, std::uint32_t* key_length);

// Splits a certificate into its TBSCertificate element (tag, length and content) and its
// signature value, reading only `size` bytes.  Rooms in, lengths out.  0 done.
[[nodiscard]] std::int32_t SplitCertificate(const std::uint8_t* cert, std::uint32_t size,
                                            std::uint8_t* tbs, std::uint32_t* tbs_length,
                                            std::uint8_t* signature,
                                            std::uint32_t* signature_length);

}  // namespace tessera
