// Personalising a prepared card: PINs and unlock code, the certificate and further DER
// objects, the card-information record, and the closing command.
#include <algorithm>
#include <cstring>

#include "crypto/secure_messaging.h"
#include "exports/api.h"

#if defined(TESSERA_EDITION_ISSUING)

#include "cert/cert.h"
#include "issue/issue.h"
#include "session/session.h"
#include "tessera/client_library.h"

namespace tessera {
namespace {

constexpr char kUpdatePlain[] = "00D6000080";   // UPDATE BINARY, offset patched, Lc 128
constexpr char kUpdateSecure[] = "04D6000080";  // the same, wrapped
constexpr char kClose[] = "00030000";
constexpr std::uint32_t kChunk = 128;
constexpr std::uint32_t kCardInfoFileSize = 1024;
constexpr std::int32_t kItemCommonName = 1;

// Secure WRITE KEY: 84 D4 00 01 11, type, id, 7 attribute bytes, 8-byte value.  The older
// templates of the first two contradicted these fields; these are the commands the fields
// describe (application PIN "59173046", default user PIN "64972053").
constexpr char kWriteAppPin[] = "84D4000111030A000000000303113539313733303436";
constexpr char kWriteUserPin[] = "84D40001110302000011110303223634393732303533";
constexpr char kWriteUnlock03[] = "84D4000111040300001111030322";
constexpr char kWriteUnlock04[] = "84D4000111080400001111030322";

StatusWord SendPlain(std::int32_t handle, const Command& command) {
    std::uint8_t response[kResponseRoom];
    std::uint8_t response_length = 0;
    return Exchange(handle, command, &response_length, response);
}

std::int32_t WriteChunks(std::int32_t handle, const std::uint8_t* data, std::uint32_t length,
                         bool secure) {
    for (std::uint32_t offset = 0; offset < length; offset += kChunk) {
        const std::uint32_t size = length - offset < kChunk ? length - offset : kChunk;
        Command command;
        if (!LoadTemplate(secure ? kUpdateSecure : kUpdatePlain, &command)) {
            return TESSERA_E_WRITE_CHUNK;
        }
        command.bytes[2] = static_cast<std::uint8_t>(offset >> 8);
        command.bytes[3] = static_cast<std::uint8_t>(offset);
        command.bytes[4] = static_cast<std::uint8_t>(size);
        if (!AppendData(&command, data + offset, size)) {
            return TESSERA_E_WRITE_CHUNK;
        }
        StatusWord sw = 0;
        if (secure) {
            if (const std::int32_t failed = SendSecureCommand(handle, &command, &sw); failed != 0) {
                return failed;
            }
        } else {
            sw = SendPlain(handle, command);
        }
        if (sw != kSwOk) {
            return TESSERA_E_WRITE_CHUNK;
        }
    }
    return 0;
}

std::int32_t WriteKey(std::int32_t handle, const char* command_template, const std::uint8_t* value,
                      std::int32_t failure) {
    Command command;
    if (!LoadTemplate(command_template, &command) ||
        (value != nullptr && !AppendData(&command, value, 8))) {
        return failure;
    }
    StatusWord sw = 0;
    if (const std::int32_t failed = SendSecureCommand(handle, &command, &sw); failed != 0) {
        return failed;
    }
    return sw == kSwOk ? 0 : failure;
}

std::int32_t SelectFile(std::int32_t handle, const char* select) {
    Command command;
    if (!LoadTemplate(select, &command)) {
        return 1;
    }
    return SelectSucceeded(SendPlain(handle, command)) ? 0 : 1;
}

// Length of a DER argument from its outer header; a null object counts as empty.
std::uint32_t ObjectLength(const std::uint8_t* object) {
    return object == nullptr ? 0 : CertificateLength(object);
}

// The card-information record: n, the certificate's item 1 (n bytes), the caller's text.
std::int32_t WriteCardInfo(std::int32_t handle, const std::uint8_t* cert, const char* text) {
    const std::uint32_t cert_length = ObjectLength(cert);
    std::uint8_t value[TESSERA_CLIENT_VALUE_ROOM] = {};
    std::uint32_t value_length = 0;
    std::int32_t reserved = 0;
    if (const std::int32_t info =
            GetCertInfo(cert_length, cert, kItemCommonName, &reserved, &value_length, value);
        info != 0) {
        return info;
    }
    // One length byte cannot announce more than 255 bytes.
    if (value_length > 255) {
        return TESSERA_E_SELECT_CARD_INFO;
    }
    const std::size_t text_length = text == nullptr ? 0 : std::strlen(text);
    // The record must fit the card-information file; a longer one could only be refused.
    if (1 + value_length + text_length > kCardInfoFileSize) {
        return TESSERA_E_WRITE_CHUNK;
    }
    std::uint8_t record[kCardInfoFileSize];
    record[0] = static_cast<std::uint8_t>(value_length);
    std::memcpy(record + 1, value, value_length);
    std::copy_n(text, text_length, record + 1 + value_length);
    return WriteChunks(handle, record, static_cast<std::uint32_t>(1 + value_length + text_length),
                       false);
}

}  // namespace

std::int32_t WriteFileChunks(std::int32_t handle, const std::uint8_t* data, std::uint32_t length) {
    return WriteChunks(handle, data, length, false);
}

std::int32_t WriteFileChunksSecure(std::int32_t handle, const std::uint8_t* data,
                                   std::uint32_t length) {
    return WriteChunks(handle, data, length, true);
}

}  // namespace tessera

using namespace tessera;

namespace {

struct Objects {
    const uint8_t* sign_cert;
    const uint8_t* object_1006;
    const uint8_t* object_1002;
    const uint8_t* object_1005;
    const uint8_t* object_1004;
    const char* card_info;
    const uint8_t* unlock_code;
};

std::int32_t Personalise(std::int32_t handle, const Objects& objects) {
    if (const std::int32_t reset = Tessera_Reset1(handle); reset != 0) {
        return reset;
    }
    IssuingKeys keys{};
    LoadIssuingKeys(CardBlock(), &keys);
    SetExternalAuthKey(keys.issuing);
    SetChallengeKey(keys.issuing);
    if (const std::int32_t auth = ExternalAuthenticate(handle); auth != 0) {
        return auth;
    }
    SetExternalAuthKey(keys.authentication);
    if (const std::int32_t auth = ExternalAuthenticate(handle); auth != 0) {
        return auth;
    }
    if (const std::int32_t r = WriteKey(handle, kWriteAppPin, nullptr, TESSERA_E_INSTALL_PIN)) {
        return r;
    }
    if (const std::int32_t r = WriteKey(handle, kWriteUserPin, nullptr, TESSERA_E_INSTALL_PIN)) {
        return r;
    }
    if (objects.unlock_code == nullptr) {
        return TESSERA_E_INSTALL_UNLOCK_03;
    }
    if (const std::int32_t r =
            WriteKey(handle, kWriteUnlock03, objects.unlock_code, TESSERA_E_INSTALL_UNLOCK_03)) {
        return r;
    }
    if (const std::int32_t r =
            WriteKey(handle, kWriteUnlock04, objects.unlock_code, TESSERA_E_INSTALL_UNLOCK_04)) {
        return r;
    }
    const struct {
        const char* select;
        std::int32_t select_failure;
        const std::uint8_t* object;
        bool secure;
    } files[] = {
        {"00A40000021007", TESSERA_E_SELECT_CERT, objects.sign_cert, false},
        {"00A40000021006", TESSERA_E_SELECT_1006, objects.object_1006, false},
        {"00A40000021002", TESSERA_E_SELECT_1002, objects.object_1002, false},
        {"00A40000021005", TESSERA_E_SELECT_1005, objects.object_1005, false},
        {"00A40000021004", TESSERA_E_SELECT_1004, objects.object_1004, true},
    };
    for (const auto& file : files) {
        if (SelectFile(handle, file.select) != 0) {
            return file.select_failure;
        }
        if (const std::int32_t r =
                WriteChunks(handle, file.object, ObjectLength(file.object), file.secure)) {
            return r;
        }
    }
    if (SelectFile(handle, "00A40000021008") != 0) {
        return TESSERA_E_SELECT_CARD_INFO;
    }
    if (const std::int32_t r = WriteCardInfo(handle, objects.sign_cert, objects.card_info)) {
        return r;
    }
    Command command;
    if (!LoadTemplate(kClose, &command)) {
        return TESSERA_E_CLOSE_ISSUING;
    }
    return SendPlain(handle, command) == kSwOk ? 0 : TESSERA_E_CLOSE_ISSUING;
}

}  // namespace

extern "C" int32_t TESSERA_CALL
Tessera_WriteCard1(int32_t handle, const uint8_t* sign_cert, const uint8_t* object_1006,
                   const uint8_t* object_1002, const uint8_t* object_1005,
                   const uint8_t* object_1004, uint32_t /*reserved7*/, uint32_t /*reserved8*/,
                   const char* card_info, uint32_t /*reserved10*/, const uint8_t* unlock_code) {
    const std::int32_t result = Personalise(
        handle,
        {sign_cert, object_1006, object_1002, object_1005, object_1004, card_info, unlock_code});
    ClearSecureKeys();
    return result;
}

#endif
