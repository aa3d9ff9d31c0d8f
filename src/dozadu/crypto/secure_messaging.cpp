#include "crypto/secure_messaging.h"

#include <cstring>

#include "crypto/des.h"
#include "session/edition.h"

namespace tessera {
namespace {

constexpr char kGetChallenge8[] = "0084000008";
constexpr char kExternalAuthenticate[] = "0082000008";
constexpr std::uint32_t kLcIndex = 4;
constexpr std::uint32_t kHeaderSize = 5;
constexpr std::uint32_t kMacSize = 4;

// Set and used within one export call on one thread; threads working on other cards keep
// their own.
thread_local std::uint8_t g_challenge_key[8];
thread_local std::uint8_t g_external_auth_key[8];

// GET CHALLENGE for 8 bytes.  0 with the challenge, or the status word that refused it
// (a short answer counts as kNoEntryPoint: there is no challenge to use).
StatusWord DrawChallenge(std::int32_t handle, std::uint8_t challenge[8]) {
    Command command;
    if (!LoadTemplate(kGetChallenge8, &command)) {
        return reader::kNoEntryPoint;
    }
    std::uint8_t response[kResponseRoom];
    std::uint8_t response_length = 0;
    const StatusWord sw = Exchange(handle, command, &response_length, response);
    if (sw != kSwOk) {
        return sw;
    }
    if (response_length < kDesBlock) {
        return reader::kNoEntryPoint;
    }
    std::memcpy(challenge, response, kDesBlock);
    return kSwOk;
}

}  // namespace

void SetChallengeKey(const std::uint8_t key[8]) {
    std::memcpy(g_challenge_key, key, 8);
}
void SetExternalAuthKey(const std::uint8_t key[8]) {
    std::memcpy(g_external_auth_key, key, 8);
}

void ClearSecureKeys() {
    platform::Wipe(g_challenge_key, sizeof g_challenge_key);
    platform::Wipe(g_external_auth_key, sizeof g_external_auth_key);
}

std::int32_t GetSessionKey(std::int32_t handle, std::uint8_t session_key[8]) {
    std::uint8_t challenge[kDesBlock];
    const StatusWord sw = DrawChallenge(handle, challenge);
    if (sw == kSwWarning) {
        return 1;
    }
    if (sw != kSwOk) {
        return 50;
    }
    DesEncrypt(session_key, challenge, g_challenge_key);
    return 0;
}

std::int32_t EncryptCommandData(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                                std::uint32_t* capacity, const std::uint8_t session_key[8]) {
    const std::uint32_t n = length & 0xFF;
    // n, the data, 0x80, zeros: at most 1 + 255 + 8 bytes once rounded up to whole blocks.
    std::uint8_t work[1 + 255 + 2 * kDesBlock] = {};
    work[0] = static_cast<std::uint8_t>(n);
    if (n != 0) {
        std::memcpy(work + 1, data, n);
    }
    work[1 + n] = 0x80;
    const std::uint32_t filled = (n + 1) & 0xFF;
    const std::uint32_t blocks =
        filled % kDesBlock == 0 ? filled / kDesBlock : filled / kDesBlock + 1;
    for (std::uint32_t i = 0; i < blocks; ++i) {
        // Each block must fit whole before it is written.
        if (*capacity < kDesBlock * (i + 1)) {
            platform::Wipe(work, sizeof work);
            return 10;
        }
        DesEncrypt(out + kDesBlock * i, work + kDesBlock * i, session_key);
    }
    *capacity = kDesBlock * blocks;
    platform::Wipe(work, sizeof work);
    return 0;
}

std::int32_t ComputeCommandMac(const std::uint8_t* data, std::uint32_t length, std::uint8_t mac[4],
                               const std::uint8_t session_key[8]) {
    std::uint8_t chain[kDesBlock] = {};
    const std::uint32_t blocks = length / kDesBlock + 1;
    for (std::uint32_t i = 0; i < blocks; ++i) {
        // The last block carries the 0x80 padding and zeros (ISO/IEC 9797-1 method 2).
        std::uint8_t block[kDesBlock] = {};
        const std::uint32_t at = kDesBlock * i;
        const std::uint32_t take = length - at < kDesBlock ? length - at : kDesBlock;
        if (take != 0) {
            std::memcpy(block, data + at, take);
        }
        if (take < kDesBlock) {
            block[take] = 0x80;
        }
        for (std::uint32_t j = 0; j < kDesBlock; ++j) {
            chain[j] ^= block[j];
        }
        DesEncrypt(chain, chain, session_key);
    }
    std::memcpy(mac, chain, kMacSize);
    return 0;
}

std::int32_t WrapSecureCommand(Command* command, const std::uint8_t session_key[8]) {
    const std::uint32_t total = command->length;
    std::uint32_t encrypted_length = 0;
    if (total > kHeaderSize) {
        const std::uint32_t plain = total - kHeaderSize;
        // No wrapped command of the library carries more; longer fields are refused rather
        // than have their length byte taken modulo 256.
        if (plain > kMaxSecureData) {
            return 650;
        }
        std::uint8_t encrypted[kMaxSecureData + 2 * kDesBlock];
        std::uint32_t capacity = sizeof encrypted;
        if (EncryptCommandData(command->bytes + kHeaderSize, plain, encrypted, &capacity,
                               session_key) != 0) {
            return 650;
        }
        encrypted_length = capacity;
        command->bytes[kLcIndex] = static_cast<std::uint8_t>(encrypted_length);
        std::memcpy(command->bytes + kHeaderSize, encrypted, encrypted_length);
    }
    command->bytes[kLcIndex] = static_cast<std::uint8_t>(command->bytes[kLcIndex] + kMacSize);
    std::uint8_t mac[kMacSize];
    if (ComputeCommandMac(command->bytes, kHeaderSize + encrypted_length, mac, session_key) != 0) {
        return 660;
    }
    std::memcpy(command->bytes + kHeaderSize + encrypted_length, mac, kMacSize);
    command->length = kHeaderSize + encrypted_length + kMacSize;
    return 0;
}

std::int32_t SendSecureCommand(std::int32_t handle, Command* command, StatusWord* status) {
    std::uint8_t session_key[kDesBlock];
    if (const std::int32_t drawn = GetSessionKey(handle, session_key); drawn != 0) {
        return drawn;
    }
    const std::int32_t wrapped = WrapSecureCommand(command, session_key);
    platform::Wipe(session_key, sizeof session_key);
    if (wrapped != 0) {
        return wrapped;
    }
    std::uint8_t response[kResponseRoom];
    std::uint8_t response_length = 0;
    *status = Exchange(handle, *command, &response_length, response);
    return 0;
}

StatusWord SendSecureTemplate(std::int32_t handle, const char* command_template,
                              const std::uint8_t* data, std::uint32_t length) {
    Command command;
    if (!LoadTemplate(command_template, &command) ||
        (data != nullptr && !AppendData(&command, data, length))) {
        return 650;
    }
    StatusWord status = 0;
    if (const std::int32_t failed = SendSecureCommand(handle, &command, &status); failed != 0) {
        return static_cast<StatusWord>(failed);
    }
    return status;
}

std::int32_t ExternalAuthenticate(std::int32_t handle) {
    std::uint8_t challenge[kDesBlock];
    if (DrawChallenge(handle, challenge) != kSwOk) {
        return 50;  // 6200 is not told apart here
    }
    std::uint8_t cryptogram[kDesBlock];
    DesEncrypt(cryptogram, challenge, g_external_auth_key);
    Command command;
    const bool built = LoadTemplate(kExternalAuthenticate, &command) &&
                       AppendData(&command, cryptogram, sizeof cryptogram);
    if (!built) {
        return 70;
    }
    std::uint8_t response[kResponseRoom];
    std::uint8_t response_length = 0;
    return Exchange(handle, command, &response_length, response) == kSwOk ? 0 : 70;
}

}  // namespace tessera
