// Random bytes from the card and the card-information record.
#include <algorithm>
#include <cstring>

#include "exports/api.h"
#include "session/apdu.h"

namespace tessera {
namespace {

constexpr char kGetChallenge10[] = "008400000A";  // GET CHALLENGE, Le 10
constexpr char kSelectCardInfo[] = "00A40000021008";
constexpr char kReadLengthByte[] = "00B0000001";  // READ BINARY offset 0, Le 1
constexpr char kReadCardInfo[] = "00B0000100";    // READ BINARY offset 1, Le patched
constexpr std::uint32_t kChallengeBytes = 10;
constexpr std::uint32_t kLeIndex = 4;

}  // namespace
}  // namespace tessera

using namespace tessera;

extern "C" {

int32_t TESSERA_CALL Tessera_GetRanum1(int32_t handle, uint8_t* out, const uint32_t* length) {
    if (handle == 0) {
        return TESSERA_E_NO_HANDLE;
    }
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    if (length == nullptr || (out == nullptr && *length != 0)) {
        return TESSERA_E_ARG_RANGE;
    }
    const std::uint32_t wanted = *length;
    Command command;
    if (!LoadTemplate(kGetChallenge10, &command)) {
        return TESSERA_E_CHALLENGE_FAILED;
    }
    std::uint32_t written = 0;
    while (written < wanted) {
        std::uint8_t response[kResponseRoom];
        std::uint8_t response_length = 0;
        const StatusWord sw = Exchange(handle, command, &response_length, response);
        if (sw == kSwWarning) {
            return TESSERA_E_RESET_WARNING;
        }
        if (sw != kSwOk) {
            return TESSERA_E_CHALLENGE_FAILED;
        }
        // A card that answers short would otherwise leave part of the buffer unwritten while
        // reporting success.
        const std::uint32_t needed = std::min(kChallengeBytes, wanted - written);
        if (response_length < needed) {
            return TESSERA_E_CHALLENGE_FAILED;
        }
        const std::uint32_t take = std::min<std::uint32_t>(response_length, wanted - written);
        std::memcpy(out + written, response, take);
        written += take;
    }
    return TESSERA_OK;
}

int32_t TESSERA_CALL Tessera_GetCardInfo1(int32_t handle, uint8_t* out, uint32_t* length) {
    if (!ReaderReady(handle)) {
        return TESSERA_E_NO_READER_LIBRARY;
    }
    if (out == nullptr || length == nullptr) {
        return TESSERA_E_ARG_RANGE;
    }
    if (!SelectSucceeded(SendTemplate(handle, kSelectCardInfo, nullptr, 0))) {
        return TESSERA_E_SELECT_CARD_INFO;
    }
    Command command;
    std::uint8_t response[kResponseRoom];
    std::uint8_t response_length = 0;
    // The length byte must actually arrive; a stale buffer byte is no length.
    if (!LoadTemplate(kReadLengthByte, &command) ||
        Exchange(handle, command, &response_length, response) != kSwOk || response_length < 1) {
        return TESSERA_E_CARD_INFO_READ;
    }
    const std::uint8_t record_length = response[0];
    if (!LoadTemplate(kReadCardInfo, &command)) {
        return TESSERA_E_CARD_INFO_READ;
    }
    command.bytes[kLeIndex] = record_length;
    // The length byte says how much the record holds; an answer with less lost part of it.
    if (Exchange(handle, command, &response_length, response) != kSwOk ||
        response_length < record_length) {
        return TESSERA_E_CARD_INFO_READ;
    }
    // The transport guarantees at most 200 bytes, the room callers supply.
    std::memcpy(out, response, response_length);
    *length = response_length;
    return TESSERA_OK;
}

}  // extern "C"
