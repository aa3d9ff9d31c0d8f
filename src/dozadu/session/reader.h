// The seam to the reader library.  Every card exchange of the library goes through these
// wrappers.  The issuing edition calls the reader library it links at load time; the token
// edition calls the entry points of the library that opened the handle, bound at run time, and
// never calls an empty slot.  The handle table is the one piece of state the handles share, and
// one lock guards it; no call into a reader library runs under that lock.
#pragma once

#include <cstdint>

#include "session/edition.h"
#include "session/status.h"

// The token edition binds the reader library's entry points at run time and must not see
// their prototypes; the room constant is the same for both.
#if defined(TESSERA_EDITION_TOKEN) && !defined(TESSERA_READER_NO_PROTOTYPES)
#define TESSERA_READER_NO_PROTOTYPES
#endif
#include "tessera/reader_library.h"

namespace tessera {

// Room of every response and reset-data buffer handed to the reader library, the one number
// the reader library's contract names; the library's other 200-byte work buffers (keys,
// signatures, digests) take the same room, so that whatever crosses the reader fits them.
inline constexpr std::uint32_t kBufferRoom = TESSERA_READER_BUFFER_ROOM;

// True when the handle's reader can be called: always in the issuing edition, which links its
// reader library; in the token edition when the handle was opened through a library that is
// still bound.
[[nodiscard]] bool ReaderReady(std::int32_t handle);

namespace reader {

// Opens a port.  The token edition tries the USB-token library first and falls back to the
// reader library; the handle is recorded against the library that opened it, and every later
// call on it goes there, whatever opens, identifies or closes happen on other ports or threads.
// False when no library could be bound (nothing is opened), else true with the handle, 0 when
// the open failed.
[[nodiscard]] bool OpenPort(const char* port_name, std::int32_t* handle);
// True when the reader library closed the handle.
[[nodiscard]] bool Close(std::int32_t handle);
[[nodiscard]] StatusWord ResetReader(std::int32_t handle);
// `reset_data` must hold 200 bytes; a reader that claims more reset data than that fails the
// reset (kSwNoExchange, length 0).
[[nodiscard]] StatusWord ResetCard(std::int32_t handle, std::uint8_t* length,
                                   std::uint8_t* reset_data);
// `*response_length` is set to `room` here before every exchange (200, the buffer's size, for
// all commands but one of card issuing); `response` must hold 200 bytes whatever the room.
[[nodiscard]] StatusWord Transmit(std::int32_t handle, const std::uint8_t* command,
                                  std::uint32_t command_length, std::uint8_t* response_length,
                                  std::uint8_t* response, std::uint8_t room = kBufferRoom);

}  // namespace reader
}  // namespace tessera
