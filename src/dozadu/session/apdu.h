// Card commands as constant data, and the one plain exchange of a command APDU.
//
// A CardCommand holds what every instance of a command carries: CLA INS P1 P2, then Lc and the
// fixed leading data, or Le.  The constants are built at compile time (session/commands.h);
// an exchange copies one into a zero-filled 256-byte Command, appends the caller's data slot,
// sets P1 P2 or P3 by name where the command needs it, and sends it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wipe.h"
#include "session/reader.h"

namespace tessera {

inline constexpr std::uint32_t kCommandRoom = 256;
// The longest constant part of any command of the library (CREATE FILE of the master file:
// header, Lc and 22 attribute bytes).
inline constexpr std::uint32_t kFixedCommandRoom = 32;

// The positions of a command header (ISO/IEC 7816-4).  P3 is Lc when the command carries data,
// Le when it only expects an answer.
inline constexpr std::uint32_t kHeaderSize = 4;
inline constexpr std::uint32_t kP1 = 2;
inline constexpr std::uint32_t kP2 = 3;
inline constexpr std::uint32_t kP3 = 4;

struct CardCommand {
    std::uint8_t bytes[kFixedCommandRoom] = {};
    std::uint8_t length = 0;
    // How many bytes the caller appends behind the fixed data (counted in Lc).
    std::uint8_t slot = 0;
};

namespace command_detail {

constexpr std::uint8_t Digit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    throw "a command's fixed data are hex digits";  // stops the compilation
}

constexpr CardCommand Header(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2) {
    CardCommand command;
    command.bytes[0] = cla;
    command.bytes[1] = ins;
    command.bytes[kP1] = p1;
    command.bytes[kP2] = p2;
    command.length = kHeaderSize;
    return command;
}

}  // namespace command_detail

// CLA INS P1 P2 and nothing else.
consteval CardCommand NoBody(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2) {
    return command_detail::Header(cla, ins, p1, p2);
}

// CLA INS P1 P2 Le: a command that sends no data and expects `le` bytes (0 as the card reads
// it).
consteval CardCommand Expecting(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                                std::uint8_t p2, std::uint8_t le) {
    CardCommand command = command_detail::Header(cla, ins, p1, p2);
    command.bytes[kP3] = le;
    command.length = kHeaderSize + 1;
    return command;
}

// CLA INS P1 P2 Lc | fixed data (hex digits) | a slot of `slot` bytes the caller fills; Lc
// counts both.
template <std::size_t N>
consteval CardCommand Carrying(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                               const char (&fixed)[N], std::uint8_t slot = 0) {
    static_assert(N % 2 == 1, "fixed data are whole bytes");
    constexpr std::size_t kFixed = (N - 1) / 2;
    static_assert(kHeaderSize + 1 + kFixed <= kFixedCommandRoom, "fixed data fit the room");
    CardCommand command = command_detail::Header(cla, ins, p1, p2);
    if (kFixed + slot > 255) {
        throw "Lc is one byte";
    }
    command.bytes[kP3] = static_cast<std::uint8_t>(kFixed + slot);
    for (std::size_t i = 0; i < kFixed; ++i) {
        command.bytes[kHeaderSize + 1 + i] = static_cast<std::uint8_t>(
            command_detail::Digit(fixed[2 * i]) * 16 + command_detail::Digit(fixed[2 * i + 1]));
    }
    command.length = static_cast<std::uint8_t>(kHeaderSize + 1 + kFixed);
    command.slot = slot;
    return command;
}

// CLA INS P1 P2 Lc | a slot of `slot` bytes the caller fills.
consteval CardCommand Carrying(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                               std::uint8_t slot) {
    CardCommand command = command_detail::Header(cla, ins, p1, p2);
    command.bytes[kP3] = slot;
    command.length = kHeaderSize + 1;
    command.slot = slot;
    return command;
}

// A command being sent: a zero-filled 256-byte buffer and its length.  Commands carry PINs,
// unlock codes and keys, so every command is wiped when it goes out of scope, on every path.
struct Command {
    std::uint8_t bytes[kCommandRoom] = {};
    std::uint32_t length = 0;

    Command() = default;
    explicit Command(const CardCommand& constant);
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    ~Command() { platform::Wipe(bytes, sizeof bytes); }

    // Appends `length` bytes; false when they would not fit (nothing is appended then).
    [[nodiscard]] bool Append(const std::uint8_t* data, std::uint32_t length);
    // P1 P2 as one big-endian number (the offset of READ and UPDATE BINARY).
    void SetP1P2(std::uint32_t value);
    // P3: Lc or Le, whichever the command carries.
    void SetP3(std::uint8_t value);
};

// A response buffer that is wiped when it goes out of scope: decrypted blocks, challenges and
// keys come back through it.
struct Response {
    std::uint8_t bytes[kBufferRoom];
    std::uint8_t length = 0;

    Response() = default;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response() { platform::Wipe(bytes, sizeof bytes); }
};

// The one plain exchange: sends `command`; the answer's data land in `response` when given,
// else in a buffer of this call that is wiped.  `room` is what the reader may write (the whole
// buffer for every command but one of card issuing); a room above the buffer, or a command
// longer than its buffer, is never sent (kSwNoExchange).  Returns the card's status word
// unchanged.
[[nodiscard]] StatusWord Transmit(std::int32_t handle, const Command& command,
                                  Response* response = nullptr, std::uint8_t room = kBufferRoom);

// A constant command with `length` bytes of `data` in its slot (none when `data` is null),
// through Transmit; kSwNoExchange when the data do not fit the command buffer.
[[nodiscard]] StatusWord Exchange(std::int32_t handle, const CardCommand& constant,
                                  const std::uint8_t* data = nullptr, std::uint32_t length = 0,
                                  Response* response = nullptr, std::uint8_t room = kBufferRoom);

}  // namespace tessera
