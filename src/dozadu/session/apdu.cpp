#include "session/apdu.h"

#include <cstring>

namespace tessera {

namespace {

std::uint8_t DigitValue(char c) {
    // Up to '9' the digit itself, up to 'F' the upper-case letters, anything else is read as
    // a lower-case letter.  Wraps modulo 256 like the byte it feeds.
    const auto code = static_cast<std::uint8_t>(c);
    if (code <= '9') {
        return static_cast<std::uint8_t>(code - 0x30);
    }
    if (code <= 'F') {
        return static_cast<std::uint8_t>(code - 0x37);
    }
    return static_cast<std::uint8_t>(code - 0x57);
}

}  // namespace

void HexToBytes(char* text, std::uint32_t* count) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    const std::size_t n = std::strlen(text);
    *count = static_cast<std::uint32_t>(n);
    // The j-th byte overwrites position j, which the pair at 2j and 2j+1 has already been read
    // from, so the conversion can run in place.  Position j is an 8-bit counter.
    std::uint8_t j = 0;
    // An odd count pairs the last digit with the terminator, as the conversion always has.
    for (std::size_t i = 0; i < n; i += 2) {
        const std::uint8_t high = DigitValue(text[i]);
        const std::uint8_t low = DigitValue(text[i + 1]);
        text[j] = static_cast<char>(static_cast<std::uint8_t>(high * 16 + low));
        ++j;
    }
    text[j] = '\0';
    *count = static_cast<std::uint32_t>(n / 2);
}

bool LoadTemplate(const char* command_template, Command* command) {
    std::memset(command->bytes, 0, sizeof command->bytes);
    command->length = 0;
    const std::size_t chars = std::strlen(command_template);
    // The text must fit the buffer, which also keeps it within what the 8-bit position
    // counter of the conversion can address; the longest constant template has 54 digits.
    if (chars >= sizeof command->bytes) {
        return false;
    }
    std::memcpy(command->bytes, command_template, chars);
    HexToBytes(reinterpret_cast<char*>(command->bytes), &command->length);
    // The conversion leaves the tail of the text behind the bytes; clear it so that whatever
    // is appended or patched later follows zeros only.
    std::memset(command->bytes + command->length, 0, chars - command->length);
    return true;
}

bool AppendData(Command* command, const std::uint8_t* data, std::uint32_t length) {
    if (length > sizeof command->bytes - command->length) {
        return false;
    }
    if (length != 0) {
        std::memcpy(command->bytes + command->length, data, length);
        command->length += length;
    }
    return true;
}

bool BuildCommand(const char* command_template, const std::uint8_t* data, std::uint32_t length,
                  Command* command) {
    return LoadTemplate(command_template, command) &&
           (data == nullptr || AppendData(command, data, length));
}

StatusWord Transmit(std::int32_t handle, const Command& command, Response* response,
                    std::uint8_t room) {
    Response local;
    Response* into = response != nullptr ? response : &local;
    return reader::Transmit(handle, command.bytes, command.length, &into->length, into->bytes,
                            room);
}

StatusWord SendTemplate(std::int32_t handle, const char* command_template, const std::uint8_t* data,
                        std::uint32_t length, Response* response, std::uint8_t room) {
    Command command;
    if (!BuildCommand(command_template, data, length, &command)) {
        return kSwNoExchange;
    }
    return Transmit(handle, command, response, room);
}

}  // namespace tessera
