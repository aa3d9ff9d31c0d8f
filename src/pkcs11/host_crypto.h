// What the module computes on the host, with libgcrypt: SHA-1, the RSA public-key operation,
// PKCS #1 v1.5 blocks and the SHA-1 DigestInfo.  Nothing here touches the card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "der.h"

namespace tessera::pkcs11 {

inline constexpr std::size_t kSha1Size = 20;
inline constexpr std::size_t kDigestInfoSize = 35;

[[nodiscard]] bool CryptoReady();

// A SHA-1 computation fed in parts.
class Sha1 {
  public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    [[nodiscard]] bool ok() const { return handle_ != nullptr; }
    void Update(const std::uint8_t* data, std::size_t length);
    // The digest; the computation ends with it.
    [[nodiscard]] bool Final(std::uint8_t out[kSha1Size]);

  private:
    void* handle_ = nullptr;
};

[[nodiscard]] bool Sha1Of(const std::uint8_t* data, std::size_t length,
                          std::uint8_t out[kSha1Size]);

// The 20-byte digest inside a SHA-1 DigestInfo (RFC 8017: 30 21 30 09 06 05 2B 0E 03 02 1A 05 00
// 04 14 || digest), the form the card signs; nullopt for anything else.
std::optional<Bytes> DigestOfDigestInfo(std::span<const std::uint8_t> data);
Bytes DigestInfoOf(const std::uint8_t digest[kSha1Size]);

struct PublicKey {
    Bytes modulus;  // big-endian, no leading zero bytes
    Bytes exponent;
    std::size_t Size() const { return modulus.size(); }
};

// input^e mod n as exactly Size() bytes; nullopt when the input is not below the modulus.
std::optional<Bytes> RsaPublic(const PublicKey& key, std::span<const std::uint8_t> input);

// Checks a PKCS #1 v1.5 signature (block type 1) whose payload must equal `payload`.
bool VerifyBlockType1(const PublicKey& key, std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> payload);

// PKCS #1 v1.5 encryption (block type 2, random non-zero padding from libgcrypt); nullopt when
// the message is longer than Size() - 11.
std::optional<Bytes> EncryptBlockType2(const PublicKey& key, std::span<const std::uint8_t> message);

}  // namespace tessera::pkcs11
