/*
 * Wraps libgcrypt for the host side of the module: SHA-1 through the Sha1 handle, the raw RSA
 * public operation in RsaPublic, and PKCS #1 v1.5 blocks built around it. VerifyBlockType1 and
 * EncryptBlockType2 each assemble or expect a whole Size()-byte block and go through RsaPublic, so
 * Size() is taken as the modulus length in bytes. Nothing calls into libgcrypt before CryptoReady
 * has run.
 */
#include "host_crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>

#include "platform/wipe.h"

namespace tessera::pkcs11 {
namespace {

constexpr std::uint8_t kSha1DigestInfoPrefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                                  0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
// The prefix and the 20-byte digest together make the 35-byte DigestInfo that DigestOfDigestInfo
// and DigestInfoOf handle.
static_assert(sizeof kSha1DigestInfoPrefix + kSha1Size == kDigestInfoSize);
// PKCS #1 v1.5 asks for at least 8 padding bytes, so a block of k bytes carries at most k - 11
// bytes of payload.
constexpr std::size_t kMinimumPadding = 8;

// An MPI that releases itself.
struct Mpi {
    gcry_mpi_t value = nullptr;
    Mpi() = default;
    explicit Mpi(gcry_mpi_t v) : value(v) {}
    ~Mpi() { gcry_mpi_release(value); }
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
};

// Reads the bytes as an unsigned big-endian number; false when libgcrypt refuses them.
bool Scan(Mpi& out, std::span<const std::uint8_t> bytes) {
    return gcry_mpi_scan(&out.value, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) == 0;
}

}  // namespace

bool CryptoReady() {
    // libgcrypt is shared with whatever else the process loaded: only its own one-time
    // initialisation, nothing that is the application's to decide.
    static const bool ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
    return ready;
}

Sha1::Sha1() {
    gcry_md_hd_t handle = nullptr;
    // On failure handle_ stays null, which ok() reports and Update and Final respect.
    if (CryptoReady() && gcry_md_open(&handle, GCRY_MD_SHA1, 0) == 0) {
        handle_ = handle;
    }
}

Sha1::~Sha1() {
    gcry_md_close(static_cast<gcry_md_hd_t>(handle_));
}

void Sha1::Update(const std::uint8_t* data, std::size_t length) {
    if (handle_ != nullptr && data != nullptr && length != 0) {
        gcry_md_write(static_cast<gcry_md_hd_t>(handle_), data, length);
    }
}

bool Sha1::Final(std::uint8_t out[kSha1Size]) {
    if (handle_ == nullptr) {
        return false;
    }
    const unsigned char* digest = gcry_md_read(static_cast<gcry_md_hd_t>(handle_), GCRY_MD_SHA1);
    if (digest == nullptr) {
        return false;
    }
    std::memcpy(out, digest, kSha1Size);
    // Closing here ends the computation: a second Final returns false.
    gcry_md_close(static_cast<gcry_md_hd_t>(handle_));
    handle_ = nullptr;
    return true;
}

bool Sha1Of(const std::uint8_t* data, std::size_t length, std::uint8_t out[kSha1Size]) {
    Sha1 sha;
    sha.Update(data, length);
    return sha.Final(out);
}

std::optional<Bytes> DigestOfDigestInfo(std::span<const std::uint8_t> data) {
    // Only the exact 35-byte form with this prefix is accepted; e.g. a 34-byte input or another
    // hash's DigestInfo gives nullopt.
    if (data.size() != kDigestInfoSize ||
        !std::equal(std::begin(kSha1DigestInfoPrefix), std::end(kSha1DigestInfoPrefix),
                    data.begin())) {
        return std::nullopt;
    }
    return Bytes(data.begin() + sizeof kSha1DigestInfoPrefix, data.end());
}

Bytes DigestInfoOf(const std::uint8_t digest[kSha1Size]) {
    Bytes out(kDigestInfoSize);
    std::memcpy(out.data(), kSha1DigestInfoPrefix, sizeof kSha1DigestInfoPrefix);
    std::memcpy(out.data() + sizeof kSha1DigestInfoPrefix, digest, kSha1Size);
    return out;
}

std::optional<Bytes> RsaPublic(const PublicKey& key, std::span<const std::uint8_t> input) {
    if (!CryptoReady() || key.modulus.empty() || key.exponent.empty()) {
        return std::nullopt;
    }
    Mpi n;
    Mpi e;
    Mpi x;
    if (!Scan(n, key.modulus) || !Scan(e, key.exponent) || !Scan(x, input) ||
        gcry_mpi_cmp(x.value, n.value) >= 0) {
        return std::nullopt;
    }
    Mpi y(gcry_mpi_new(0));
    gcry_mpi_powm(y.value, x.value, e.value, n.value);
    Bytes out(key.Size(), 0);
    std::size_t written = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &written, y.value) != 0 ||
        written > out.size()) {
        return std::nullopt;
    }
    // Right-align: the number may have fewer significant bytes than the modulus.
    std::memmove(out.data() + (out.size() - written), out.data(), written);
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - written), 0);
    return out;
}

bool VerifyBlockType1(const PublicKey& key, std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> payload) {
    const std::size_t k = key.Size();
    if (signature.size() != k || payload.size() + 3 + kMinimumPadding > k) {
        return false;
    }
    const std::optional<Bytes> block = RsaPublic(key, signature);
    if (!block) {
        return false;
    }
    // The block must be 00 01, then FF bytes, 00, payload; e.g. k = 128 and a 35-byte DigestInfo:
    // 2 + 90 FF bytes + 1 + 35 = 128.
    Bytes expected(k, 0xFF);
    expected[0] = 0x00;
    expected[1] = 0x01;
    expected[k - payload.size() - 1] = 0x00;
    std::copy(payload.begin(), payload.end(),
              expected.end() - static_cast<std::ptrdiff_t>(payload.size()));
    // A signature is public; the comparison still looks at every byte.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < k; ++i) {
        difference |= static_cast<std::uint8_t>((*block)[i] ^ expected[i]);
    }
    return difference == 0;
}

std::optional<Bytes> EncryptBlockType2(const PublicKey& key,
                                       std::span<const std::uint8_t> message) {
    const std::size_t k = key.Size();
    if (!CryptoReady() || message.size() + 3 + kMinimumPadding > k) {
        return std::nullopt;
    }
    Bytes block(k, 0);
    block[1] = 0x02;
    // e.g. k = 128 and a 35-byte message: 90 padding bytes, and block[k - 36] stays the 00
    // separator from the zero fill.
    const std::size_t padding = k - message.size() - 3;
    std::uint8_t* pad = block.data() + 2;
    gcry_randomize(pad, padding, GCRY_STRONG_RANDOM);
    for (std::size_t i = 0; i < padding; ++i) {
        // Padding bytes must not be zero: draw again until each is not.
        while (pad[i] == 0) {
            gcry_randomize(&pad[i], 1, GCRY_STRONG_RANDOM);
        }
    }
    std::copy(message.begin(), message.end(),
              block.end() - static_cast<std::ptrdiff_t>(message.size()));
    std::optional<Bytes> out = RsaPublic(key, block);
    tessera::platform::Wipe(block.data(), block.size());  // it holds the plaintext
    return out;
}

}  // namespace tessera::pkcs11
