// The seam to the reader library.  Every card exchange of the library goes through these
// wrappers.  The issuing edition calls the reader library it links at load time; the token
// edition calls through the entry-point slots that BindReaderLibrary fills at run time and
// never calls an empty slot.
#pragma once

#include <cstdint>

#include "session/status.h"

namespace tessera {

// Room of every response and reset-data buffer handed to the reader library.
inline constexpr std::uint32_t kResponseRoom = 200;

// Library type codes of the token edition's binding.
inline constexpr std::int32_t kLibraryReader = 100;    // "tessera.dll"
inline constexpr std::int32_t kLibraryUsbToken = 200;  // "OrrinUsbToken.dll"

// Token edition: 0 bound (or already bound), -10 unknown code, -20 the library did not load.
[[nodiscard]] std::int32_t BindReaderLibrary(std::int32_t library_code);
void UnbindReaderLibrary();
// True when every card entry point can be called: always in the issuing edition; in the token
// edition when a library is bound and all five slots are filled.
[[nodiscard]] bool ReaderReady();

namespace reader {

// Status returned in place of a card answer when an entry point is missing; it matches none of
// the status words the library tells apart, so every caller maps it to its failure code.
inline constexpr StatusWord kNoEntryPoint = 0x6F00;

[[nodiscard]] std::int32_t Open(const char* port_name);
[[nodiscard]] std::int32_t Close(std::int32_t handle);
[[nodiscard]] StatusWord ResetReader(std::int32_t handle);
[[nodiscard]] StatusWord ResetCard(std::int32_t handle, std::uint8_t* length,
                                   std::uint8_t* reset_data);
// `*response_length` is set to `room` here before every exchange (200, the buffer's size, for
// all commands but one of card issuing); `response` must hold 200 bytes whatever the room.
[[nodiscard]] StatusWord Transmit(std::int32_t handle, const std::uint8_t* command,
                                  std::uint32_t command_length, std::uint8_t* response_length,
                                  std::uint8_t* response, std::uint8_t room = kResponseRoom);

}  // namespace reader
}  // namespace tessera
