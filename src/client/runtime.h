// One-time readiness of the libraries the base library is built on.
#ifndef TESSERA_CLIENT_RUNTIME_H
#define TESSERA_CLIENT_RUNTIME_H

namespace tessera::client {

// True when the libgcrypt and libksba found at run time are at least the versions compiled
// against.  The check runs once per process; later calls return the stored answer.
bool LibrariesReady();

}  // namespace tessera::client

#endif
