// Why the module failed, for people: with TESSERA_PKCS11_DEBUG set, a line on standard error.
// PKCS #11 has no room for reasons, and a module must not write to a program's output
// unasked.
#pragma once

#include <string>

namespace tessera::pkcs11 {

void Debug(const std::string& message);

}  // namespace tessera::pkcs11
