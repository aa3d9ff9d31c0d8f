// Signature verification on the host: rebuild the PKCS #1 v1.5 type-1 block over the SHA-1
// DigestInfo that a correct signature yields, run the base library's public-key operation on
// the signature, compare.
#include "sign/verify.h"

#include <cstring>

#include "session/edition.h"
#include "session/reader.h"
#include "sign/pkcs1.h"
#include "sign/sha1.h"
#include "tessera/client_library.h"

namespace tessera {
namespace {

constexpr std::uint32_t kDerKeySize = 140;
constexpr std::uint32_t kDerModulusOffset = 7;

// The buffers of one verification.  A key or signature above 200 bytes does not fit them and
// is refused up front.
struct KeyParts {
    std::uint8_t modulus[kBufferRoom];
    std::uint32_t modulus_length;
    std::uint8_t exponent[4];
    std::uint32_t exponent_length;
};

[[nodiscard]] Result LoadKey(const std::uint8_t* key, std::uint32_t key_length, KeyParts* parts) {
    if constexpr (kIssuingEdition) {
        parts->modulus_length = kBufferRoom;
        parts->exponent_length = sizeof parts->exponent;
        return ParsePublicKey(key, key_length, parts->modulus, &parts->modulus_length,
                              parts->exponent, &parts->exponent_length) == 0
                   ? Status::kOk
                   : Status::kKeyTooShort;
    } else {
        std::memcpy(parts->modulus, key, key_length);
        parts->modulus_length = key_length;
        parts->exponent[0] = 0x01;
        parts->exponent[1] = 0x00;
        parts->exponent[2] = 0x01;
        parts->exponent_length = 3;
        return Status::kOk;
    }
}

// The signature as a number of exactly the modulus length: leading zero bytes are set aside,
// and what remains is right-aligned behind zeros.  A number with more significant bytes than
// the modulus cannot be a signature under it.
[[nodiscard]] bool AlignSignature(const std::uint8_t* signature, std::uint32_t signature_length,
                                  std::uint32_t modulus_length, std::uint8_t* work) {
    std::uint32_t skip = 0;
    while (skip < signature_length && signature[skip] == 0x00) {
        ++skip;
    }
    const std::uint32_t significant = signature_length - skip;
    if (modulus_length > kBufferRoom || significant > modulus_length) {
        return false;
    }
    std::memset(work, 0, modulus_length - significant);
    if (significant != 0) {
        std::memcpy(work + (modulus_length - significant), signature + skip, significant);
    }
    return true;
}

// Steps shared by both exports once the digest is known.
[[nodiscard]] Result CheckDigest(const KeyParts& key, const std::uint8_t* digest,
                                 const std::uint8_t* signature, std::uint32_t signature_length) {
    std::uint8_t digest_info[kBufferRoom];
    std::uint32_t digest_info_length = kBufferRoom;
    if (EncodeDigestInfo(0, digest, digest_info, &digest_info_length) != 0) {
        return Status::kDigestInfoFailed;
    }
    std::uint8_t expected[kBufferRoom];
    std::uint32_t expected_length = kBufferRoom;
    if (BuildSignatureBlock(digest_info, digest_info_length, expected, &expected_length) != 0) {
        return Status::kBlockFailed;
    }
    std::uint8_t work[kBufferRoom] = {};
    if (!AlignSignature(signature, signature_length, key.modulus_length, work)) {
        return Status::kSignatureMismatch;
    }
    // Only a result of exactly the block's length can be compared: a refused operation (a
    // number not below the modulus, a zero modulus) leaves the input in place, and that input
    // must never be taken for the result.
    const std::int32_t written =
        SoftWare_RSA_Publickey_Encrypt(work, key.exponent, key.exponent_length, key.modulus,
                                       key.modulus_length, key.modulus_length);
    if (written != static_cast<std::int32_t>(key.modulus_length) ||
        key.modulus_length != expected_length) {
        return Status::kSignatureMismatch;
    }
    return std::memcmp(work, expected, expected_length) == 0 ? Status::kOk
                                                             : Status::kSignatureMismatch;
}

[[nodiscard]] Result CheckArguments(const std::uint8_t* key, std::uint32_t key_length,
                                    const std::uint8_t* data, std::uint32_t length,
                                    const std::uint8_t* signature, std::uint32_t signature_length) {
    if (key == nullptr || key_length == 0) {
        return Status::kArgFirst;
    }
    if (data == nullptr || length == 0) {
        return Status::kArgSecond;
    }
    // Neither fits the 200-byte work buffers; a missing signature has nothing to check.
    if (key_length > kBufferRoom || signature == nullptr || signature_length == 0 ||
        signature_length > kBufferRoom) {
        return Status::kArgRange;
    }
    return Status::kOk;
}

}  // namespace

std::int32_t ParsePublicKey(const std::uint8_t* key, std::uint32_t key_length,
                            std::uint8_t* modulus, std::uint32_t* modulus_length,
                            std::uint8_t* exponent, std::uint32_t* exponent_length) {
    if (key == nullptr || key_length < kDerKeySize) {
        return 1;
    }
    if (*modulus_length < kRsaBlockSize || *exponent_length < 4) {
        return 2;
    }
    std::memcpy(modulus, key + kDerModulusOffset, kRsaBlockSize);
    *modulus_length = kRsaBlockSize;
    exponent[0] = 0x00;
    exponent[1] = 0x01;
    exponent[2] = 0x00;
    exponent[3] = 0x01;
    *exponent_length = 4;
    return 0;
}

Result VerifySignedData(const std::uint8_t* key, std::uint32_t key_length, const std::uint8_t* data,
                        std::uint32_t length, const std::uint8_t* signature,
                        std::uint32_t signature_length) {
    if (const Result bad =
            CheckArguments(key, key_length, data, length, signature, signature_length);
        !bad.ok()) {
        return bad;
    }
    KeyParts parts{};
    if (const Result loaded = LoadKey(key, key_length, &parts); !loaded.ok()) {
        return loaded;
    }
    std::uint8_t digest[kBufferRoom];
    std::uint32_t digest_length = kBufferRoom;
    if (DigestData(data, length, digest, &digest_length) != 0) {
        return Status::kHashFailed;
    }
    return CheckDigest(parts, digest, signature, signature_length);
}

Result VerifyDigest(const std::uint8_t* modulus, std::uint32_t modulus_length,
                    const std::uint8_t* digest, std::uint32_t digest_length,
                    const std::uint8_t* signature, std::uint32_t signature_length) {
    if (const Result bad = CheckArguments(modulus, modulus_length, digest, digest_length, signature,
                                          signature_length);
        !bad.ok()) {
        return bad;
    }
    // Only a SHA-1 digest can stand in the DigestInfo; anything else would be read short.
    if (digest_length != kSha1DigestSize) {
        return Status::kArgRange;
    }
    KeyParts parts{};
    if (const Result loaded = LoadKey(modulus, modulus_length, &parts); !loaded.ok()) {
        return loaded;
    }
    return CheckDigest(parts, digest, signature, signature_length);
}

}  // namespace tessera
