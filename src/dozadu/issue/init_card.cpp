// Formatting a card and preparing its file system and keys.
#include <cstddef>
#include <cstring>
#include <mutex>

#include "crypto/secure_messaging.h"
#include "exports/api.h"

#if defined(TESSERA_EDITION_ISSUING)

#include "issue/issue.h"
#include "session/session.h"
#include "sign/pkcs1.h"

namespace tessera {
namespace {

constexpr char kIssuingState[] = "BFC8000009";
constexpr char kFormat[] = "000580500300B000";
constexpr char kSelectMasterFile[] = "00A4000000";
constexpr char kReissue[] = "0404008408";  // + the 8 issuer-code characters, wrapped
constexpr char kCardConfiguration[] = "00CA80F002A000";
constexpr char kInstallIssuingKey[] = "00CA804009";  // + issuing card key and 0x0F, plain
constexpr char kInstallAuthKey[] = "80D4010008";     // + authentication card key, plain
constexpr char kGenerateKeyPair[] = "80D06263";
constexpr char kReadPublicKey[] = "80D8620084";
constexpr std::uint8_t kKeyPairRoom = 2;

// CREATE FILE: file id, type, size (big-endian), then attribute bytes the card defines.
struct FileToCreate {
    const char* command;
    std::int32_t failure;
};
constexpr FileToCreate kFiles[] = {
    {"80e00000163F003840000000A04002A020040F010005AABBCCDDFF", TESSERA_E_CREATE_MF},
    {"80E00006111001150100000030301111212100200800", TESSERA_E_CREATE_1001},
    {"80E000091110020A0120000001012121222200002222", TESSERA_E_CREATE_1002},
    {"80E0000A1110030B0160000001012121212100002222", TESSERA_E_CREATE_1003},
    {"80E00008111004090160000001012121212100002222", TESSERA_E_CREATE_1004},
    {"80E00007111005080120000001012121222200002222", TESSERA_E_CREATE_1005},
    {"80E000020F100601080000000101212122220000", TESSERA_E_CREATE_1006},
    {"80E000020F100701080000000101212111110000", TESSERA_E_CREATE_1007},
    {"80E000020F100801040000000101212100000000", TESSERA_E_CREATE_1008},
};

// Secure WRITE KEY: 84 D4 00 01 11, key type, key id, 7 attribute bytes, 8-byte value.
struct KeyToWrite {
    const char* command;
    std::int32_t failure;
};
constexpr KeyToWrite kFixedKeys[] = {
    {"84D40001110205010100000000004C2A9E0B7D13F568", TESSERA_E_WRITE_KEY_05},
    {"84D40001110A08010100000000004C2A9E0B7D13F568", TESSERA_E_WRITE_KEY_08},
    {"84D40001110B09010100000000004C2A9E0B7D13F568", TESSERA_E_WRITE_KEY_09},
};
// Key 0x06, type 01, attributes 01 01 00 00 00 00 00, then the PIN-change card key.  The older
// template "99B1871794382340734456324536" contradicted these fields.
constexpr char kWritePinChangeKey[] = "84D4000111010601010000000000";

StatusWord Plain(std::int32_t handle, const char* command_template, const std::uint8_t* data,
                 std::uint32_t length, std::uint8_t* response = nullptr,
                 std::uint8_t* response_length = nullptr, std::uint8_t room = kResponseRoom) {
    Command command;
    if (!LoadTemplate(command_template, &command) ||
        (data != nullptr && !AppendData(&command, data, length))) {
        return reader::kNoEntryPoint;
    }
    std::uint8_t local[kResponseRoom];
    std::uint8_t local_length = 0;
    return reader::Transmit(handle, command.bytes, command.length,
                            response_length != nullptr ? response_length : &local_length,
                            response != nullptr ? response : local, room);
}

// One wrapped command.  0 accepted; the challenge or wrap failure; or `failure` when the card
// refuses it.
std::int32_t Secure(std::int32_t handle, const char* command_template, const std::uint8_t* data,
                    std::uint32_t length, std::int32_t failure) {
    Command command;
    if (!LoadTemplate(command_template, &command) ||
        (data != nullptr && !AppendData(&command, data, length))) {
        return 650;  // the command to wrap could not be built
    }
    StatusWord sw = 0;
    if (const std::int32_t failed = SendSecureCommand(handle, &command, &sw); failed != 0) {
        return failed;
    }
    return sw == kSwOk ? 0 : failure;
}

// The state-4 branch: open the issued card with its issuer code, format it, reset it.
std::int32_t Reissue(std::int32_t handle, const char* issuer_code, const IssuingKeys& keys,
                     const std::uint8_t pin_change_key[8]) {
    if (std::strlen(issuer_code) != 8) {
        return TESSERA_E_ISSUER_CODE;
    }
    if (const std::int32_t reset = IssuingReset(handle); reset != 0) {
        return reset;
    }
    if (!SelectSucceeded(Plain(handle, kSelectMasterFile, nullptr, 0))) {
        return TESSERA_E_SELECT_MF;
    }
    SetExternalAuthKey(keys.authentication);
    SetChallengeKey(pin_change_key);
    if (const std::int32_t auth = ExternalAuthenticate(handle); auth != 0) {
        return auth;
    }
    Command command;
    if (!LoadTemplate(kReissue, &command) ||
        !AppendData(&command, reinterpret_cast<const std::uint8_t*>(issuer_code), 8)) {
        return 650;  // the command to wrap could not be built
    }
    StatusWord sw = 0;
    if (const std::int32_t failed = SendSecureCommand(handle, &command, &sw); failed != 0) {
        return failed;
    }
    if (sw != kSwOk) {
        return sw == kSwBlocked ? TESSERA_E_PIN_BLOCKED : TESSERA_E_REISSUE_REFUSED;
    }
    if (Plain(handle, kFormat, nullptr, 0) != kSwOk) {
        return TESSERA_E_FORMAT;
    }
    if (const std::int32_t reset = IssuingReset(handle); reset != 0) {
        return reset;
    }
    if (Plain(handle, kCardConfiguration, nullptr, 0) != kSwOk) {
        return TESSERA_E_CARD_KEYS;
    }
    return 0;
}

// The blank-card branch: install the issuing card key in plain.
std::int32_t PrepareBlank(std::int32_t handle, const char* issuer_code, const IssuingKeys& keys) {
    if (issuer_code[0] != '\0') {
        return TESSERA_E_ISSUER_CODE;
    }
    if (Plain(handle, kCardConfiguration, nullptr, 0) != kSwOk ||
        Plain(handle, kInstallIssuingKey, keys.issuing, sizeof keys.issuing) != kSwOk) {
        return TESSERA_E_CARD_KEYS;
    }
    return 0;
}

// The steps every branch ends with: file system, keys, key pair, public key.
std::int32_t CommonSteps(std::int32_t handle, const IssuingKeys& keys,
                         const std::uint8_t pin_change_key[8], std::uint8_t* public_key,
                         std::uint32_t* public_key_length) {
    if (const std::int32_t reset = IssuingReset(handle); reset != 0) {
        return reset;
    }
    SetExternalAuthKey(keys.issuing);
    SetChallengeKey(keys.issuing);
    if (const std::int32_t auth = ExternalAuthenticate(handle); auth != 0) {
        return auth;
    }
    for (const FileToCreate& file : kFiles) {
        if (Plain(handle, file.command, nullptr, 0) != kSwOk) {
            return file.failure;
        }
    }
    if (!SelectSucceeded(Plain(handle, kSelectMasterFile, nullptr, 0))) {
        return TESSERA_E_SELECT_MF;
    }
    if (Plain(handle, kInstallAuthKey, keys.authentication, sizeof keys.authentication) != kSwOk) {
        return TESSERA_E_INSTALL_AUTH_KEY;
    }
    SetExternalAuthKey(keys.authentication);
    if (const std::int32_t auth = ExternalAuthenticate(handle); auth != 0) {
        return auth;
    }
    // The challenge-encryption key is still the issuing card key.
    for (const KeyToWrite& key : kFixedKeys) {
        if (const std::int32_t written = Secure(handle, key.command, nullptr, 0, key.failure);
            written != 0) {
            return written;
        }
    }
    if (const std::int32_t written =
            Secure(handle, kWritePinChangeKey, pin_change_key, 8, TESSERA_E_WRITE_KEY_09);
        written != 0) {
        return written;
    }
    if (Plain(handle, kGenerateKeyPair, nullptr, 0, nullptr, nullptr, kKeyPairRoom) != kSwOk) {
        return TESSERA_E_KEY_PAIR;
    }
    std::uint8_t response[kResponseRoom];
    std::uint8_t response_length = 0;
    if (Plain(handle, kReadPublicKey, nullptr, 0, response, &response_length) != kSwOk ||
        response_length < kRsaBlockSize) {
        return TESSERA_E_PUBLIC_KEY_READ;
    }
    // 30 81 89 02 81 81 00 <modulus, big-endian> 02 03 01 00 01
    static constexpr std::uint8_t kHead[] = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
    static constexpr std::uint8_t kTail[] = {0x02, 0x03, 0x01, 0x00, 0x01};
    std::uint8_t modulus[kResponseRoom];
    std::uint32_t modulus_length = sizeof modulus;
    if (ReverseBytes(response, kRsaBlockSize, modulus, &modulus_length) != 0) {
        return TESSERA_E_PUBLIC_KEY_READ;
    }
    std::memcpy(public_key, kHead, sizeof kHead);
    std::memcpy(public_key + sizeof kHead, modulus, kRsaBlockSize);
    std::memcpy(public_key + sizeof kHead + kRsaBlockSize, kTail, sizeof kTail);
    *public_key_length = sizeof kHead + kRsaBlockSize + sizeof kTail;
    return 0;
}

}  // namespace

namespace {

struct KeptKeys {
    std::uint8_t card_block[kCardBlockSize];
    IssuingKeys keys;
    std::uint32_t stamp;  // 0: empty; larger is newer
};

// Enough for every card a bureau has between its two issuing steps at once; the oldest makes
// room for a new one.
constexpr std::size_t kKeptCards = 8;

struct KeyStore {
    std::mutex mutex;
    KeptKeys kept[kKeptCards];
    std::uint32_t stamp = 0;
};

KeyStore& Store() {
    static KeyStore store{};
    return store;
}

}  // namespace

void StoreIssuingKeys(const std::uint8_t card_block[8], const IssuingKeys& keys) {
    KeyStore& store = Store();
    std::lock_guard lock(store.mutex);
    KeptKeys* slot = &store.kept[0];
    for (KeptKeys& kept : store.kept) {
        if (kept.stamp != 0 && std::memcmp(kept.card_block, card_block, kCardBlockSize) == 0) {
            slot = &kept;
            break;
        }
        if (kept.stamp < slot->stamp) {
            slot = &kept;
        }
    }
    std::memcpy(slot->card_block, card_block, kCardBlockSize);
    std::memcpy(slot->keys.issuing, keys.issuing, sizeof keys.issuing);
    std::memcpy(slot->keys.authentication, keys.authentication, sizeof keys.authentication);
    slot->stamp = ++store.stamp;
}

void LoadIssuingKeys(const std::uint8_t card_block[8], IssuingKeys* keys) {
    KeyStore& store = Store();
    std::lock_guard lock(store.mutex);
    const KeptKeys* found = nullptr;
    const KeptKeys* latest = nullptr;
    for (const KeptKeys& kept : store.kept) {
        if (kept.stamp == 0) {
            continue;
        }
        if (std::memcmp(kept.card_block, card_block, kCardBlockSize) == 0) {
            found = &kept;
        }
        if (latest == nullptr || kept.stamp > latest->stamp) {
            latest = &kept;
        }
    }
    const KeptKeys* use = found != nullptr ? found : latest;
    if (use == nullptr) {
        platform::Wipe(keys->issuing, sizeof keys->issuing);
        platform::Wipe(keys->authentication, sizeof keys->authentication);
        return;
    }
    std::memcpy(keys->issuing, use->keys.issuing, sizeof keys->issuing);
    std::memcpy(keys->authentication, use->keys.authentication, sizeof keys->authentication);
}

std::int32_t IssuingReset(std::int32_t handle) {
    const std::int32_t reset = Tessera_Reset1(handle);
    if (reset < 610) {
        return reset;  // 0 included
    }
    return TESSERA_E_CARD_STATE_AT_ISSUE;
}

}  // namespace tessera

using namespace tessera;

extern "C" {

int32_t TESSERA_CALL Tessera_FormatCard1(int32_t handle) {
    if (Plain(handle, kFormat, nullptr, 0) != kSwOk) {
        return TESSERA_E_FORMAT;
    }
    const std::int32_t reset = Tessera_Reset1(handle);
    return reset >= 610 && reset <= 640 ? TESSERA_E_CARD_STATE_AT_ISSUE : reset;
}

int32_t TESSERA_CALL Tessera_InitCard1(int32_t handle, uint8_t* public_key,
                                       uint32_t* public_key_length, const char* issuer_code) {
    if (public_key == nullptr || public_key_length == nullptr || issuer_code == nullptr) {
        return TESSERA_E_ARG_RANGE;
    }
    if (const std::int32_t reset = IssuingReset(handle); reset != 0) {
        return reset;
    }
    IssuingKeys keys{};
    DeriveCardKey(MasterKey::kIssuing, CardBlock(), keys.issuing);
    keys.issuing[8] = 0x0F;
    DeriveCardKey(MasterKey::kAuthentication, CardBlock(), keys.authentication);
    StoreIssuingKeys(CardBlock(), keys);
    std::uint8_t pin_change_key[8];
    DeriveCardKey(MasterKey::kPinChange, CardBlock(), pin_change_key);

    std::int32_t result = 0;
    std::uint8_t response[kResponseRoom];
    std::uint8_t response_length = 0;
    if (Plain(handle, kIssuingState, nullptr, 0, response, &response_length) != kSwOk ||
        response_length < 1) {
        result = TESSERA_E_ISSUING_STATE;
    } else if (response[0] == 8) {
        result = TESSERA_E_TERMINATED;
    } else if (response[0] == 4) {
        result = Reissue(handle, issuer_code, keys, pin_change_key);
    } else if (response[0] == 1 || response[0] == 2) {
        result = PrepareBlank(handle, issuer_code, keys);
    }
    if (result == 0) {
        result = CommonSteps(handle, keys, pin_change_key, public_key, public_key_length);
    }
    platform::Wipe(pin_change_key, sizeof pin_change_key);
    ClearSecureKeys();
    return result;
}

}  // extern "C"

#endif
