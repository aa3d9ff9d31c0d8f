// Library readiness.  Tessera_Client is a library, not an application: it must share libgcrypt
// with whatever else the process loaded.  So it only calls gcry_check_version (which performs
// libgcrypt's own one-time initialisation and may be called by any number of users), and
// leaves everything that is the application's to decide alone: it never sets allocation or
// log handlers, never touches secure memory and never declares initialisation finished
// (GCRYCTL_INITIALIZATION_FINISHED).  It uses no secure memory and no random numbers, only
// MPI arithmetic and S-expressions, which need nothing more.
#include "runtime.h"

#include <gcrypt.h>
#include <ksba.h>

namespace tessera::client {

bool LibrariesReady() {
    // A function-local static is initialised once, thread-safely (C++11).
    static const bool ready = gcry_check_version(GCRYPT_VERSION) != nullptr &&
                              ksba_check_version(KSBA_VERSION) != nullptr;
    return ready;
}

}  // namespace tessera::client
