// Certificate parsing comes with the libksba implementation; until then every request fails.
#include "tessera/client_library.h"

extern "C" int32_t TESSERA_CALL GetCertInfo(uint32_t, const uint8_t*, int32_t, int32_t*,
                                            uint32_t*, uint8_t*) {
    return -1;
}

extern "C" int32_t TESSERA_CALL GetUsrPubKey(const uint8_t*, uint8_t*, uint32_t*) { return -1; }
