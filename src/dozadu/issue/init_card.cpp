// Formatting a card and preparing its file system and keys.
#include <cstddef>
#include <cstring>
#include <mutex>

#include "crypto/secure_messaging.h"
#include "session/edition.h"

#if defined(TESSERA_EDITION_ISSUING)

#include "issue/issue.h"
#include "session/commands.h"
#include "session/session.h"
#include "sign/pkcs1.h"

namespace tessera {
namespace {

constexpr std::uint8_t kKeyPairRoom = 2;

// A command and the outcome of its refusal.
struct Step {
    // A reference is enough because each Step names a command object with static storage, as the
    // constexpr tables require.
    const CardCommand& command;
    Status failure;
};
// The files are created in this order, master file first. Creation stops at the first refusal, and
// that Step's Status tells which file failed.
constexpr Step kFiles[] = {
    {commands::kCreateMasterFile, Status::kCreateMf}, {commands::kCreate1001, Status::kCreate1001},
    {commands::kCreate1002, Status::kCreate1002},     {commands::kCreate1003, Status::kCreate1003},
    {commands::kCreate1004, Status::kCreate1004},     {commands::kCreate1005, Status::kCreate1005},
    {commands::kCreate1006, Status::kCreate1006},     {commands::kCreate1007, Status::kCreate1007},
    {commands::kCreate1008, Status::kCreate1008},
};
// Keys that CommonSteps writes wrapped, in this order, after the second authentication.
constexpr Step kFixedKeys[] = {
    {commands::kWriteKey05, Status::kWriteKey05},
    {commands::kWriteKey08, Status::kWriteKey08},
    {commands::kWriteKey09, Status::kWriteKey09},
};

// One wrapped command: kOk when the card accepts it, the challenge or wrap failure, or
// `failure` when the card refuses it.
Result Secure(std::int32_t handle, const CardCommand& constant, const std::uint8_t* data,
              std::uint32_t length, Status failure) {
    // sw starts as kSwNoExchange so it never holds a stale value. When ExchangeSecure fails, its
    // own Result is returned before sw is read.
    StatusWord sw = kSwNoExchange;
    if (const Result sent = ExchangeSecure(handle, constant, data, length, &sw); !sent.ok()) {
        return sent;
    }
    return Done(sw) ? Result(Status::kOk) : Result(failure);
}

// The state-4 branch: open the issued card with its issuer code, format it, reset it.
Result Reissue(std::int32_t handle, const char* issuer_code, const IssuingKeys& keys,
               const std::uint8_t pin_change_key[8]) {
    // The issuer code is sent as exactly 8 bytes without its terminator, so any other length is
    // refused before the card is touched.
    if (std::strlen(issuer_code) != 8) {
        return Status::kIssuerCode;
    }
    if (const Result reset = IssuingReset(handle); !reset.ok()) {
        return reset;
    }
    if (!SelectSucceeded(Exchange(handle, commands::kSelectMasterFile))) {
        return Status::kSelectMf;
    }
    // On an issued card, authentication uses the authentication key, with the PIN-change key as
    // the challenge key. Both are set before ExternalAuthenticate and the wrapped command that
    // follows.
    SetExternalAuthKey(keys.authentication);
    SetChallengeKey(pin_change_key);
    if (const Result auth = ExternalAuthenticate(handle); !auth.ok()) {
        return auth;
    }
    StatusWord sw = kSwNoExchange;
    if (const Result sent = ExchangeSecure(
            handle, commands::kReissue, reinterpret_cast<const std::uint8_t*>(issuer_code), 8, &sw);
        !sent.ok()) {
        return sent;
    }
    // A refusal whose status word MeaningOf classes as kBlocked is reported as kPinBlocked; any
    // other refusal is reported as kReissueRefused.
    if (!Done(sw)) {
        return MeaningOf(sw) == SwMeaning::kBlocked ? Status::kPinBlocked : Status::kReissueRefused;
    }
    // The card is formatted only after it accepts the issuer code. It is then reset again, so the
    // configuration command runs on the freshly formatted card.
    if (!Done(Exchange(handle, commands::kFormat))) {
        return Status::kFormat;
    }
    if (const Result reset = IssuingReset(handle); !reset.ok()) {
        return reset;
    }
    if (!Done(Exchange(handle, commands::kCardConfiguration))) {
        return Status::kCardKeys;
    }
    return Status::kOk;
}

// The blank-card branch: install the issuing card key in plain.
Result PrepareBlank(std::int32_t handle, const char* issuer_code, const IssuingKeys& keys) {
    // A blank card takes no issuer code, so any non-empty string is refused; Reissue instead
    // demands exactly 8 characters.
    if (issuer_code[0] != '\0') {
        return Status::kIssuerCode;
    }
    // Installs all 9 bytes of keys.issuing (the derived key and its 0x0F byte) without wrapping. A
    // refusal of either command reports kCardKeys.
    if (!Done(Exchange(handle, commands::kCardConfiguration)) ||
        !Done(Exchange(handle, commands::kInstallIssuingKey, keys.issuing, sizeof keys.issuing))) {
        return Status::kCardKeys;
    }
    return Status::kOk;
}

// The steps every branch ends with: file system, keys, key pair, public key.
Result CommonSteps(std::int32_t handle, const IssuingKeys& keys,
                   const std::uint8_t pin_change_key[8], std::uint8_t* public_key,
                   std::uint32_t* public_key_length) {
    // Every branch ends here with a fresh reset and authentication under the issuing key. That key
    // serves as both the external-authentication and the challenge key until the authentication
    // key is installed.
    if (const Result reset = IssuingReset(handle); !reset.ok()) {
        return reset;
    }
    SetExternalAuthKey(keys.issuing);
    SetChallengeKey(keys.issuing);
    if (const Result auth = ExternalAuthenticate(handle); !auth.ok()) {
        return auth;
    }
    for (const Step& file : kFiles) {
        if (!Done(Exchange(handle, file.command))) {
            return file.failure;
        }
    }
    if (!SelectSucceeded(Exchange(handle, commands::kSelectMasterFile))) {
        return Status::kSelectMf;
    }
    if (!Done(Exchange(handle, commands::kInstallAuthKey, keys.authentication,
                       sizeof keys.authentication))) {
        return Status::kInstallAuthKey;
    }
    // Second authentication, now with the freshly installed authentication key. Only the
    // external-authentication key changes here.
    SetExternalAuthKey(keys.authentication);
    if (const Result auth = ExternalAuthenticate(handle); !auth.ok()) {
        return auth;
    }
    // The challenge-encryption key is still the issuing card key.
    for (const Step& key : kFixedKeys) {
        if (const Result written = Secure(handle, key.command, nullptr, 0, key.failure);
            !written.ok()) {
            return written;
        }
    }
    // The PIN-change key is written wrapped as well. Its refusal reuses kWriteKey09, so callers
    // cannot tell it apart from the fixed key 09 failing.
    if (const Result written =
            Secure(handle, commands::kWritePinChangeKey, pin_change_key, 8, Status::kWriteKey09);
        !written.ok()) {
        return written;
    }
    if (!Done(Exchange(handle, commands::kGenerateKeyPair, nullptr, 0, nullptr, kKeyPairRoom))) {
        return Status::kKeyPair;
    }
    Response response;
    // The reply must hold at least one RSA block; only its first kRsaBlockSize bytes are used.
    if (!Done(Exchange(handle, commands::kReadPublicKey, nullptr, 0, &response)) ||
        response.length < kRsaBlockSize) {
        return Status::kPublicKeyRead;
    }
    // 30 81 89 02 81 81 00 <modulus, big-endian> 02 03 01 00 01
    static constexpr std::uint8_t kHead[] = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
    static constexpr std::uint8_t kTail[] = {0x02, 0x03, 0x01, 0x00, 0x01};
    std::uint8_t modulus[kBufferRoom];
    std::uint32_t modulus_length = sizeof modulus;
    // The reply is reversed into the big-endian modulus. A nonzero return from ReverseBytes counts
    // as an unreadable public key.
    if (ReverseBytes(response.bytes, kRsaBlockSize, modulus, &modulus_length) != 0) {
        return Status::kPublicKeyRead;
    }
    // public_key receives sizeof kHead + kRsaBlockSize + sizeof kTail bytes (7 header bytes, the
    // modulus, 5 tail bytes). The caller's buffer must hold that many bytes.
    std::memcpy(public_key, kHead, sizeof kHead);
    std::memcpy(public_key + sizeof kHead, modulus, kRsaBlockSize);
    std::memcpy(public_key + sizeof kHead + kRsaBlockSize, kTail, sizeof kTail);
    *public_key_length = sizeof kHead + kRsaBlockSize + sizeof kTail;
    return Status::kOk;
}

}  // namespace

namespace {

// One remembered card: the card block from its reset data and the two keys derived for it.
struct KeptKeys {
    std::uint8_t card_block[kCardBlockSize];
    IssuingKeys keys;
    std::uint32_t stamp;  // 0: empty; larger is newer
};

// Enough for every card a bureau has between its two issuing steps at once; the oldest makes
// room for a new one.
constexpr std::size_t kKeptCards = 8;

// The kept cards, guarded by mutex, and the last stamp handed out. Stamps only grow, so among used
// entries the smallest stamp is the oldest.
struct KeyStore {
    std::mutex mutex;
    KeptKeys kept[kKeptCards];
    std::uint32_t stamp = 0;
};

// A function-local static, built on first use (thread-safe since C++11). It lives until the
// library is unloaded, when ~IssuingKeys wipes each kept key.
KeyStore& Store() {
    static KeyStore store{};
    return store;
}

}  // namespace

// Reuses the entry already holding card_block. Otherwise it takes the entry with the smallest
// stamp, which is an empty slot (stamp 0) while any remains. Example with the first slots stamped
// 4, 0, 7 and no match: the second slot is taken. With 4, 2, 7 and no empty slot, the 2 is taken
// as the oldest. The chosen entry gets the next stamp, making it the newest.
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

// Prefers an entry whose card block matches. Otherwise it falls back to the newest entry, so a
// card that was not kept gets the keys of the latest StoreIssuingKeys. With nothing kept, both key
// arrays are wiped instead.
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

Result IssuingReset(std::int32_t handle) {
    const Result reset = ResetCard(handle);
    if (IsCardState(reset.status)) {
        return Status::kCardStateAtIssue;
    }
    if (reset.status == Status::kCardRefused) {
        // A status word that is no result code of the family's own range.
        return reset.detail < 610 ? reset : Result(Status::kCardStateAtIssue);
    }
    return reset;
}

// Unlike IssuingReset, a kCardRefused reset is returned unchanged; only card states become
// kCardStateAtIssue.
Result FormatCard(std::int32_t handle) {
    if (!Done(Exchange(handle, commands::kFormat))) {
        return Status::kFormat;
    }
    const Result reset = ResetCard(handle);
    return IsCardState(reset.status) ? Result(Status::kCardStateAtIssue) : reset;
}

Result InitCard(std::int32_t handle, std::uint8_t* public_key, std::uint32_t* public_key_length,
                const char* issuer_code) {
    // The reset comes first because CardBlock(), read just below, must identify the card that was
    // just reset.
    if (const Result reset = IssuingReset(handle); !reset.ok()) {
        return reset;
    }
    IssuingKeys keys{};
    DeriveCardKey(MasterKey::kIssuing, CardBlock(), keys.issuing);
    // The ninth byte completes the 9-byte value that PrepareBlank installs. It is set before
    // storing, so WriteCard later loads and authenticates with the same 9 bytes.
    keys.issuing[8] = 0x0F;
    DeriveCardKey(MasterKey::kAuthentication, CardBlock(), keys.authentication);
    // The keys are stored before the card's state is read, so they are kept for WriteCard even
    // when a later step fails.
    StoreIssuingKeys(CardBlock(), keys);
    std::uint8_t pin_change_key[8];
    DeriveCardKey(MasterKey::kPinChange, CardBlock(), pin_change_key);

    Result result = Status::kOk;
    Response response;
    // The first reply byte chooses the branch: 8 is refused as kTerminated, 4 goes through
    // Reissue, and 1 or 2 go through PrepareBlank. Any other value leaves result kOk and goes
    // straight to CommonSteps.
    if (!Done(Exchange(handle, commands::kIssuingState, nullptr, 0, &response)) ||
        response.length < 1) {
        result = Status::kIssuingState;
    } else if (response.bytes[0] == 8) {
        result = Status::kTerminated;
    } else if (response.bytes[0] == 4) {
        result = Reissue(handle, issuer_code, keys, pin_change_key);
    } else if (response.bytes[0] == 1 || response.bytes[0] == 2) {
        result = PrepareBlank(handle, issuer_code, keys);
    }
    if (result.ok()) {
        result = CommonSteps(handle, keys, pin_change_key, public_key, public_key_length);
    }
    // Runs on every path after the first reset: the PIN-change key is wiped and the
    // secure-messaging keys are cleared, while keys is wiped by its destructor.
    platform::Wipe(pin_change_key, sizeof pin_change_key);
    ClearSecureKeys();
    return result;
}

}  // namespace tessera

#endif
