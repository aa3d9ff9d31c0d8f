// The software RSA public-key operation: data := data ^ exponent mod modulus, on libgcrypt MPIs.
#include <gcrypt.h>

#include <cstring>

#include "runtime.h"
#include "tessera/client_library.h"

namespace {

// Scans an MPI out of a big-endian byte string; nullptr on failure.
gcry_mpi_t ToMpi(const uint8_t* bytes, uint32_t length) {
    gcry_mpi_t value = nullptr;
    if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, bytes, length, nullptr) != 0) {
        return nullptr;
    }
    return value;
}

}  // namespace

extern "C" TESSERA_CLIENT_EXPORT int32_t TESSERA_CALL SoftWare_RSA_Publickey_Encrypt(
    uint8_t* data, const uint8_t* exponent, uint32_t exponent_length, const uint8_t* modulus,
    uint32_t modulus_length, uint32_t data_length) {
    if (data == nullptr || exponent == nullptr || modulus == nullptr || exponent_length == 0 ||
        modulus_length == 0 || data_length == 0 || exponent_length > TESSERA_CLIENT_RSA_MAX_BYTES ||
        modulus_length > TESSERA_CLIENT_RSA_MAX_BYTES ||
        data_length > TESSERA_CLIENT_RSA_MAX_BYTES) {
        return 0;
    }
    // data_length is the size of the caller's buffer as well as of the number in it, and the
    // result fills the buffer's first modulus_length bytes: a shorter buffer cannot take it.
    // Callers with a shorter number right-align it in a buffer as long as the modulus.
    if (data_length < modulus_length) {
        return 0;
    }
    if (!tessera::client::LibrariesReady()) {
        return 0;
    }
    gcry_mpi_t m = ToMpi(modulus, modulus_length);
    gcry_mpi_t e = ToMpi(exponent, exponent_length);
    gcry_mpi_t x = ToMpi(data, data_length);
    int32_t written = 0;
    if (m != nullptr && e != nullptr && x != nullptr && gcry_mpi_cmp_ui(m, 0) != 0 &&
        gcry_mpi_cmp(x, m) < 0) {
        gcry_mpi_t y = gcry_mpi_new(modulus_length * 8);
        gcry_mpi_powm(y, x, e, m);
        unsigned char out[TESSERA_CLIENT_RSA_MAX_BYTES];
        size_t out_length = 0;
        if (gcry_mpi_print(GCRYMPI_FMT_USG, out, sizeof out, &out_length, y) == 0 &&
            out_length <= modulus_length) {
            // Left-pad to the modulus length: leading zero bytes are part of the result.
            std::memset(data, 0, modulus_length - out_length);
            std::memcpy(data + (modulus_length - out_length), out, out_length);
            written = static_cast<int32_t>(modulus_length);
        }
        gcry_mpi_release(y);
    }
    gcry_mpi_release(m);
    gcry_mpi_release(e);
    gcry_mpi_release(x);
    return written;
}
