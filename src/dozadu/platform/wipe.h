// The one wipe of the project: the library and the tool both clear secrets with it.
#pragma once

#include <cstddef>

namespace tessera::platform {

// Overwrites `length` bytes with zeros in a way the compiler may not drop as a dead store, for
// buffers that held a PIN, an unlock or issuer code, a key or a plaintext.
void Wipe(void* data, std::size_t length) noexcept;

}  // namespace tessera::platform
