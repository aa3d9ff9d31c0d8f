// Random bytes from the card and the card-information record.
#include "session/card_info.h"

#include <algorithm>
#include <cstring>

#include "session/apdu.h"
#include "session/commands.h"

namespace tessera {
namespace {

constexpr std::uint32_t kChallengeBytes = 10;

}  // namespace

Result DrawRandom(std::int32_t handle, std::uint8_t* out, const std::uint32_t* length) {
    if (handle == 0) {
        return Status::kNoHandle;
    }
    if (!ReaderReady(handle)) {
        return Status::kNoReaderLibrary;
    }
    if (length == nullptr || (out == nullptr && *length != 0)) {
        return Status::kArgRange;
    }
    const std::uint32_t wanted = *length;
    const Command command(commands::kGetChallenge10);
    std::uint32_t written = 0;
    while (written < wanted) {
        Response response;
        const StatusWord sw = Transmit(handle, command, &response);
        if (MeaningOf(sw) == SwMeaning::kWarning) {
            return Status::kWarning;
        }
        if (!Done(sw)) {
            return Status::kChallengeFailed;
        }
        // A card that answers short would otherwise leave part of the buffer unwritten while
        // reporting success.
        const std::uint32_t needed = std::min(kChallengeBytes, wanted - written);
        if (response.length < needed) {
            return Status::kChallengeFailed;
        }
        const std::uint32_t take = std::min<std::uint32_t>(response.length, wanted - written);
        std::memcpy(out + written, response.bytes, take);
        written += take;
    }
    return Status::kOk;
}

Result ReadCardInfo(std::int32_t handle, std::uint8_t* out, std::uint32_t* length) {
    if (!SelectSucceeded(Exchange(handle, commands::kSelectCardInfo))) {
        return Status::kSelectCardInfo;
    }
    Response response;
    // The length byte must actually arrive; a stale buffer byte is no length.
    if (!Done(Exchange(handle, commands::kReadLengthByte, nullptr, 0, &response)) ||
        response.length < 1) {
        return Status::kCardInfoRead;
    }
    const std::uint8_t record_length = response.bytes[0];
    Command command(commands::kReadCardInfo);
    command.SetP3(record_length);
    // The length byte says how much the record holds; an answer with less lost part of it.
    if (!Done(Transmit(handle, command, &response)) || response.length < record_length) {
        return Status::kCardInfoRead;
    }
    // The transport guarantees at most 200 bytes, the room callers supply.
    std::memcpy(out, response.bytes, response.length);
    *length = response.length;
    return Status::kOk;
}

}  // namespace tessera
