// Command templates and the one plain exchange of a command APDU.
//
// A command template is a constant text of hex digits holding the APDU header and, where it is
// fixed, Lc and data ("00A40000021008" is SELECT 10 08).  Each exchange converts its own copy
// in a zero-filled 256-byte command buffer, appends the caller's data and patches bytes where
// the command needs it; the template constants are never converted in place.
#pragma once

#include <cstdint>

#include "platform/wipe.h"
#include "session/reader.h"

namespace tessera {

inline constexpr std::uint32_t kCommandRoom = 256;

// Converts a NUL-terminated text of hex digits in place into bytes (first digit the high
// nibble).  An empty text leaves *count untouched; otherwise *count is set to the byte count.
// Digits 0-9, A-F and a-f are accepted; the templates are trusted constants, so nothing is
// rejected.  The text must convert to fewer than 256 bytes.
void HexToBytes(char* text, std::uint32_t* count);

// A command being built: a zero-filled 256-byte buffer and its length.  Commands carry PINs,
// unlock codes and keys, so every command is wiped when it goes out of scope, on every path.
struct Command {
    std::uint8_t bytes[kCommandRoom];
    std::uint32_t length;

    Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    ~Command() { platform::Wipe(bytes, sizeof bytes); }
};

// A response buffer that is wiped when it goes out of scope: decrypted blocks, challenges and
// keys come back through it.
struct Response {
    std::uint8_t bytes[kResponseRoom];
    std::uint8_t length = 0;

    Response() = default;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response() { platform::Wipe(bytes, sizeof bytes); }
};

// Converts a copy of `command_template` into `command`.  Returns false (and leaves a length of
// 0) only when the template would not fit, which no constant of the library does.
[[nodiscard]] bool LoadTemplate(const char* command_template, Command* command);

// Appends `length` bytes; false when they would not fit (nothing is appended then).
[[nodiscard]] bool AppendData(Command* command, const std::uint8_t* data, std::uint32_t length);

// Builds a template with `length` bytes of `data` appended (none when `data` is null).
[[nodiscard]] bool BuildCommand(const char* command_template, const std::uint8_t* data,
                                std::uint32_t length, Command* command);

// The one plain exchange: sends `command`; the answer's data land in `response` when given,
// else in a buffer of this call that is wiped.  `room` is what the reader may write (200 for
// every command but one of card issuing).  Returns the card's status word unchanged.
[[nodiscard]] StatusWord Transmit(std::int32_t handle, const Command& command,
                                  Response* response = nullptr, std::uint8_t room = kResponseRoom);

// BuildCommand and Transmit; kSwNoExchange when the command could not be built.
[[nodiscard]] StatusWord SendTemplate(std::int32_t handle, const char* command_template,
                                      const std::uint8_t* data = nullptr, std::uint32_t length = 0,
                                      Response* response = nullptr,
                                      std::uint8_t room = kResponseRoom);

}  // namespace tessera
