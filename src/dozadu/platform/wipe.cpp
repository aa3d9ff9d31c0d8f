// The system's own secure clear: a plain memset before a buffer dies is a dead store that the
// optimiser may remove, these two are not.
#if defined(_WIN32)
#include <windows.h>
#else
#include <string.h>  // explicit_bzero (glibc)
#endif

#include "platform/wipe.h"

namespace tessera::platform {

void Wipe(void* data, std::size_t length) noexcept {
    if (data == nullptr || length == 0) {
        return;
    }
#if defined(_WIN32)
    SecureZeroMemory(data, length);
#else
    explicit_bzero(data, length);
#endif
}

}  // namespace tessera::platform
