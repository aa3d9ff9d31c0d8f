// Which DesEncrypt the library's secure messaging calls, by edition.
#include "crypto/des.h"
#include "session/edition.h"

#if defined(TESSERA_EDITION_ISSUING)
#include "tessera/reader_library.h"
#endif

namespace tessera {

void DesEncrypt(std::uint8_t out[8], const std::uint8_t in[8], const std::uint8_t key[8]) {
#if defined(TESSERA_EDITION_ISSUING)
    ::DesEncrypt(out, in, key);
#else
    DesEncryptBlock(out, in, key);
#endif
}

}  // namespace tessera
