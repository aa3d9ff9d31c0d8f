#include "debug.h"

#include <cstdio>

#include "platform.h"

namespace tessera::pkcs11 {

void Debug(const std::string& message) {
    if (!platform::GetEnv("TESSERA_PKCS11_DEBUG")) {
        return;
    }
    // A line that cannot be written is lost; there is nowhere else to say so.
    if (std::fprintf(stderr, "tessera-pkcs11: %s\n", message.c_str()) < 0) {
        return;
    }
}

}  // namespace tessera::pkcs11
