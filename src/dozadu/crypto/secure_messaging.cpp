#include "crypto/secure_messaging.h"

#include <cstring>

#include "crypto/des.h"
#include "session/commands.h"

namespace tessera {
namespace {

// The header with Lc, the part of a wrapped command that the MAC covers unencrypted.
constexpr std::uint32_t kHeaderWithLc = kHeaderSize + 1;
constexpr std::uint32_t kMacSize = 4;

// Set and used within one export call on one thread; threads working on other cards keep
// their own.
thread_local std::uint8_t g_challenge_key[8];
thread_local std::uint8_t g_external_auth_key[8];

// GET CHALLENGE for 8 bytes.  kSwOk with the challenge, or the status word that refused it
// (a short answer counts as kSwNoExchange: there is no challenge to use).
StatusWord DrawChallenge(std::int32_t handle, std::uint8_t challenge[8]) {
    Response response;
    const StatusWord sw = Exchange(handle, commands::kGetChallenge8, nullptr, 0, &response);
    if (!Done(sw)) {
        return sw;
    }
    if (response.length < kDesBlock) {
        return kSwNoExchange;
    }
    std::memcpy(challenge, response.bytes, kDesBlock);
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

Result GetSessionKey(std::int32_t handle, std::uint8_t session_key[8]) {
    std::uint8_t challenge[kDesBlock];
    const StatusWord sw = DrawChallenge(handle, challenge);
    if (MeaningOf(sw) == SwMeaning::kWarning) {
        return Status::kWarning;
    }
    if (!Done(sw)) {
        return Status::kChallengeFailed;
    }
    DesEncrypt(session_key, challenge, g_challenge_key);
    platform::Wipe(challenge, sizeof challenge);
    return Status::kOk;
}

std::uint32_t EncryptCommandData(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                                 const std::uint8_t session_key[8]) {
    const std::uint32_t n = length & 0xFF;
    // n, the data, 0x80, zeros: at most 1 + 255 + 8 bytes once rounded up to whole blocks.
    std::uint8_t work[1 + 255 + 2 * kDesBlock] = {};
    work[0] = static_cast<std::uint8_t>(n);
    if (n != 0) {
        std::memcpy(work + 1, data, n);
    }
    work[1 + n] = 0x80;
    const std::uint32_t filled = n + 1;
    const std::uint32_t blocks = (filled + kDesBlock - 1) / kDesBlock;
    static_assert((1 + 255 + kDesBlock - 1) / kDesBlock * kDesBlock <= kMaxEncryptedData);
    for (std::uint32_t i = 0; i < blocks; ++i) {
        DesEncrypt(out + kDesBlock * i, work + kDesBlock * i, session_key);
    }
    platform::Wipe(work, sizeof work);
    return kDesBlock * blocks;
}

void ComputeCommandMac(const std::uint8_t* data, std::uint32_t length, std::uint8_t mac[4],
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
}

Result WrapSecureCommand(Command* command, const std::uint8_t session_key[8]) {
    const std::uint32_t total = command->length;
    std::uint32_t encrypted_length = 0;
    if (total > kHeaderWithLc) {
        const std::uint32_t plain = total - kHeaderWithLc;
        // No wrapped command of the library carries more; longer fields are refused rather
        // than have their length byte taken modulo 256.
        if (plain > kMaxSecureData) {
            return Status::kSecureEncryptFailed;
        }
        std::uint8_t encrypted[kMaxEncryptedData];
        encrypted_length =
            EncryptCommandData(command->bytes + kHeaderWithLc, plain, encrypted, session_key);
        command->bytes[kP3] = static_cast<std::uint8_t>(encrypted_length);
        std::memcpy(command->bytes + kHeaderWithLc, encrypted, encrypted_length);
    }
    command->bytes[kP3] = static_cast<std::uint8_t>(command->bytes[kP3] + kMacSize);
    std::uint8_t mac[kMacSize];
    ComputeCommandMac(command->bytes, kHeaderWithLc + encrypted_length, mac, session_key);
    std::memcpy(command->bytes + kHeaderWithLc + encrypted_length, mac, kMacSize);
    command->length = kHeaderWithLc + encrypted_length + kMacSize;
    return Status::kOk;
}

Result TransmitSecure(std::int32_t handle, Command* command, StatusWord* status) {
    std::uint8_t session_key[kDesBlock];
    if (const Result drawn = GetSessionKey(handle, session_key); !drawn.ok()) {
        return drawn;
    }
    const Result wrapped = WrapSecureCommand(command, session_key);
    platform::Wipe(session_key, sizeof session_key);
    if (!wrapped.ok()) {
        return wrapped;
    }
    *status = Transmit(handle, *command);
    return Status::kOk;
}

Result ExchangeSecure(std::int32_t handle, const CardCommand& constant, const std::uint8_t* data,
                      std::uint32_t length, StatusWord* status) {
    Command command(constant);
    if (data != nullptr && !command.Append(data, length)) {
        return Status::kSecureEncryptFailed;
    }
    return TransmitSecure(handle, &command, status);
}

Result ExternalAuthenticate(std::int32_t handle) {
    std::uint8_t challenge[kDesBlock];
    if (!Done(DrawChallenge(handle, challenge))) {
        return Status::kChallengeFailed;  // 6200 is not told apart here
    }
    std::uint8_t cryptogram[kDesBlock];
    DesEncrypt(cryptogram, challenge, g_external_auth_key);
    const StatusWord sw =
        Exchange(handle, commands::kExternalAuthenticate, cryptogram, sizeof cryptogram);
    platform::Wipe(cryptogram, sizeof cryptogram);
    return Done(sw) ? Status::kOk : Status::kExternalAuthFailed;
}

}  // namespace tessera
