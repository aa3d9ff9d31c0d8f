/*
 * Wraps libgcrypt so the card code can work on plain byte arrays: single-DES blocks and a DES
 * CBC-MAC, 1024-bit RSA key generation, modular exponentiation, magnitude comparison and SHA-256.
 * Each operation that touches libgcrypt first calls EnsureInitialised, which configures the
 * library only once per process. Big numbers move in and out as unsigned big-endian bytes through
 * Scan and Print. The Mpi and Sexp holders release their libgcrypt handles when they go out of
 * scope, including when an exception is thrown.
 */
#include "tessera/card/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tessera::card::crypto {
namespace {

// Opens a new ECB handle for each call and encrypts or decrypts exactly one 8-byte block. The
// handle is closed before any throw, so a failed key or cipher call does not leak it.
Key8 DesBlock(const Key8& key, const Key8& block, bool encrypt) {
    EnsureInitialised();
    gcry_cipher_hd_t cipher = nullptr;
    if (gcry_cipher_open(&cipher, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0) != 0) {
        throw std::runtime_error("DES is not available in libgcrypt");
    }
    // A weak DES key is still a key the product may derive; the card must not refuse it.
    gcry_cipher_ctl(cipher, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
    Key8 out{};
    gcry_error_t err = gcry_cipher_setkey(cipher, key.data(), key.size());
    // Because weak keys were allowed just above, a weak-key result still counts as success here.
    // Any other setkey error skips the cipher call and reaches the throw below.
    if (err == 0 || gcry_err_code(err) == GPG_ERR_WEAK_KEY) {
        err = encrypt ? gcry_cipher_encrypt(cipher, out.data(), out.size(), block.data(), 8)
                      : gcry_cipher_decrypt(cipher, out.data(), out.size(), block.data(), 8);
    }
    gcry_cipher_close(cipher);
    if (err != 0) {
        throw std::runtime_error("DES operation failed");
    }
    return out;
}

// Owns one handle and releases it in the destructor. Copying is deleted so that no handle is
// released twice.
struct Mpi {
    gcry_mpi_t value = nullptr;
    Mpi() = default;
    explicit Mpi(gcry_mpi_t v) : value(v) {}
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
    ~Mpi() { gcry_mpi_release(value); }
};

struct Sexp {
    gcry_sexp_t value = nullptr;
    Sexp() = default;
    explicit Sexp(gcry_sexp_t v) : value(v) {}
    Sexp(const Sexp&) = delete;
    Sexp& operator=(const Sexp&) = delete;
    ~Sexp() { gcry_sexp_release(value); }
};

// The caller owns the returned handle and normally wraps it in an Mpi at once. Leading zero bytes
// do not change the value.
gcry_mpi_t Scan(std::span<const uint8_t> bytes) {
    gcry_mpi_t value = nullptr;
    if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) != 0) {
        throw std::runtime_error("cannot read a number");
    }
    return value;
}

// Right-aligns the number in a zero-filled field of exactly width bytes. For example, 0x0102 with
// width 4 gives 00 00 01 02.
Bytes Print(gcry_mpi_t value, size_t width) {
    Bytes out(width, 0);
    size_t written = 0;
    // A value of zero prints as nothing, which the left padding below turns into zeros.
    if (gcry_mpi_cmp_ui(value, 0) == 0) {
        return out;
    }
    unsigned char* buffer = nullptr;
    if (gcry_mpi_aprint(GCRYMPI_FMT_USG, &buffer, &written, value) != 0) {
        throw std::runtime_error("cannot write a number");
    }
    if (written > width) {
        gcry_free(buffer);
        throw std::runtime_error("number wider than its field");
    }
    std::memcpy(out.data() + (width - written), buffer, written);
    gcry_free(buffer);
    return out;
}

// Returns the parameter at its minimal width of (bits+7)/8 bytes. For example, e = 65537 has 17
// bits and becomes the 3 bytes 01 00 01.
Bytes Token(gcry_sexp_t key, const char* name) {
    Sexp token(gcry_sexp_find_token(key, name, 0));
    if (token.value == nullptr) {
        throw std::runtime_error("key pair without its parameters");
    }
    Mpi value(gcry_sexp_nth_mpi(token.value, 1, GCRYMPI_FMT_USG));
    if (value.value == nullptr) {
        throw std::runtime_error("key pair without its parameters");
    }
    const unsigned bits = gcry_mpi_get_nbits(value.value);
    return Print(value.value, (bits + 7) / 8);
}

}  // namespace

// Skips the setup when the host application has already finished initialising libgcrypt, so its
// settings are kept.
void EnsureInitialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
    });
}

Key8 DesEncrypt(const Key8& key, const Key8& block) {
    return DesBlock(key, block, true);
}
Key8 DesDecrypt(const Key8& key, const Key8& block) {
    return DesBlock(key, block, false);
}

// The 0x80 byte is always appended, so an input that is already 8 bytes long grows to 16. A 5-byte
// input becomes 5+1+2 = 8 bytes. The chain starts at zero and the last block is the MAC.
Key8 CbcMac(const Key8& key, std::span<const uint8_t> data) {
    Bytes padded(data.begin(), data.end());
    padded.push_back(0x80);
    while (padded.size() % 8 != 0) {
        padded.push_back(0x00);
    }
    Key8 chain{};
    for (size_t offset = 0; offset < padded.size(); offset += 8) {
        for (size_t i = 0; i < 8; ++i) {
            chain[i] ^= padded[offset + i];
        }
        chain = DesEncrypt(key, chain);
    }
    return chain;
}

std::optional<RsaKeyPair> GenerateRsaKey() {
    EnsureInitialised();
    Sexp params;
    if (gcry_sexp_build(&params.value, nullptr,
                        "(genkey (rsa (nbits 4:1024)(rsa-use-e 5:65537)))") != 0) {
        return std::nullopt;
    }
    Sexp key;
    if (gcry_pk_genkey(&key.value, params.value) != 0) {
        return std::nullopt;
    }
    // Takes the private-key part, which holds n, e and d together.
    Sexp priv(gcry_sexp_find_token(key.value, "private-key", 0));
    if (priv.value == nullptr) {
        return std::nullopt;
    }
    try {
        RsaKeyPair pair;
        pair.modulus = Token(priv.value, "n");
        pair.public_exponent = Token(priv.value, "e");
        pair.private_exponent = Token(priv.value, "d");
        // Minimal-width printing makes a modulus with a short top byte fail this length check, so
        // such a key is rejected.
        if (pair.modulus.size() != kModulusBytes) {
            return std::nullopt;
        }
        return pair;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returns the result padded to the modulus length. powm reduces it modulo m, so Print is never
// given a value wider than that field.
Bytes ModPow(std::span<const uint8_t> base, std::span<const uint8_t> exponent,
             std::span<const uint8_t> modulus) {
    EnsureInitialised();
    Mpi b(Scan(base));
    Mpi e(Scan(exponent));
    Mpi m(Scan(modulus));
    Mpi r(gcry_mpi_new(static_cast<unsigned>(modulus.size() * 8)));
    gcry_mpi_powm(r.value, b.value, e.value, m.value);
    return Print(r.value, modulus.size());
}

// Compares the inputs as unsigned big-endian numbers, ignoring leading zeros, and returns -1, 0 or
// 1. {00,05} against {05} gives 0, while {01,00} against {FF} gives 1 on length alone.
int CompareMagnitude(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    auto strip = [](std::span<const uint8_t> s) {
        size_t i = 0;
        while (i < s.size() && s[i] == 0) {
            ++i;
        }
        return s.subspan(i);
    };
    const auto x = strip(a);
    const auto y = strip(b);
    if (x.size() != y.size()) {
        return x.size() < y.size() ? -1 : 1;
    }
    const auto [ix, iy] = std::mismatch(x.begin(), x.end(), y.begin());
    if (ix == x.end()) {
        return 0;
    }
    return *ix < *iy ? -1 : 1;
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
    EnsureInitialised();
    std::array<uint8_t, 32> digest{};
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), data.data(), data.size());
    return digest;
}

}  // namespace tessera::card::crypto
