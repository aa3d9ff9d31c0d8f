/*
 * Builds a command buffer from a constant template, appends the caller's data, patches header
 * bytes by name and passes the bytes to the reader's transmit. Exchange is the usual path: it
 * copies the constant, appends the slot data, then calls Transmit.
 */
#include "session/apdu.h"

#include <cstring>

namespace tessera {

// Only the constant's length is copied, so the rest of the buffer stays zero.
Command::Command(const CardCommand& constant) : length(constant.length) {
    static_assert(sizeof constant.bytes <= sizeof bytes);
    std::memcpy(bytes, constant.bytes, constant.length);
}

bool Command::Append(const std::uint8_t* data, std::uint32_t count) {
    // Comparing against the space left, rather than adding, cannot wrap: with a length of 5, up to
    // 251 bytes fit.
    if (count > sizeof bytes - length) {
        return false;
    }
    if (count != 0) {
        std::memcpy(bytes + length, data, count);
        length += count;
    }
    return true;
}

void Command::SetP1P2(std::uint32_t value) {
    // Only the low 16 bits are used: 0x0180 gives P1 0x01 and P2 0x80.
    bytes[kP1] = static_cast<std::uint8_t>(value >> 8);
    bytes[kP2] = static_cast<std::uint8_t>(value);
}

void Command::SetP3(std::uint8_t value) {
    bytes[kP3] = value;
}

StatusWord Transmit(std::int32_t handle, const Command& command, Response* response,
                    std::uint8_t room) {
    Response local;
    Response* into = response != nullptr ? response : &local;
    if (command.length > sizeof command.bytes || room > sizeof into->bytes) {
        // The length is cleared so that a refused command leaves no stale answer length in the
        // caller's response.
        into->length = 0;
        return kSwNoExchange;
    }
    return reader::Transmit(handle, command.bytes, command.length, &into->length, into->bytes,
                            room);
}

StatusWord Exchange(std::int32_t handle, const CardCommand& constant, const std::uint8_t* data,
                    std::uint32_t length, Response* response, std::uint8_t room) {
    Command command(constant);
    // Append leaves the Lc byte as the constant set it, so the caller's length must match the
    // command's slot.
    if (data != nullptr && !command.Append(data, length)) {
        return kSwNoExchange;
    }
    return Transmit(handle, command, response, room);
}

}  // namespace tessera
