// Personalising a prepared card: PINs and unlock code, the certificate and further DER
// objects, the card-information record, and the closing command.
#include <algorithm>
#include <cstring>

#include "crypto/secure_messaging.h"
#include "session/edition.h"

#if defined(TESSERA_EDITION_ISSUING)

#include "cert/cert.h"
#include "issue/issue.h"
#include "session/apdu.h"
#include "session/commands.h"
#include "session/session.h"
#include "tessera/client_library.h"

namespace tessera {
namespace {

// Largest UPDATE BINARY payload. The static_assert below ties it to the slot of both update
// commands, so a full chunk always fits.
constexpr std::uint32_t kChunk = 128;
// Size of the card-information file; WriteCardInfo refuses any record that would not fit.
constexpr std::uint32_t kCardInfoFileSize = 1024;
// Item number of the certificate field that is copied into the card-information record.
constexpr std::int32_t kItemCommonName = 1;

static_assert(commands::kUpdatePlain.slot == kChunk && commands::kUpdateSecure.slot == kChunk);

// A wrapped WRITE KEY with the key's value in the command's slot (none for a fixed value).
Result WriteKey(std::int32_t handle, const CardCommand& constant, const std::uint8_t* value,
                Status failure) {
    StatusWord sw = kSwNoExchange;
    // The length sent is always constant.slot, so a non-null value must hold that many bytes,
    // whatever the caller meant.
    if (const Result sent = ExchangeSecure(handle, constant, value, constant.slot, &sw);
        !sent.ok()) {
        return sent;
    }
    return Done(sw) ? Result(Status::kOk) : Result(failure);
}

// Length of a DER argument from its outer header; a null object counts as empty.
std::uint32_t ObjectLength(const std::uint8_t* object) {
    return object == nullptr ? 0 : CertificateLength(object);
}

// The card-information record: n, the certificate's item 1 (n bytes), the caller's text.
Result WriteCardInfo(std::int32_t handle, const std::uint8_t* cert, const char* text) {
    // The certificate is measured from its own DER header. A failure of CertificateField ends the
    // write before anything is sent.
    const std::uint32_t cert_length = ObjectLength(cert);
    std::uint8_t value[TESSERA_CLIENT_VALUE_ROOM] = {};
    std::uint32_t value_length = 0;
    std::int32_t reserved = 0;
    if (const Result info =
            CertificateField(cert_length, cert, kItemCommonName, &reserved, &value_length, value);
        !info.ok()) {
        return info;
    }
    // One length byte cannot announce more than 255 bytes.
    if (value_length > 255) {
        return Status::kSelectCardInfo;
    }
    const std::size_t text_length = text == nullptr ? 0 : std::strlen(text);
    // The record must fit the card-information file; a longer one could only be refused.
    if (1 + value_length + text_length > kCardInfoFileSize) {
        return Status::kWriteChunk;
    }
    std::uint8_t record[kCardInfoFileSize];
    // Example: a 20-byte name and 30 characters of text give a 51-byte record with record[0] = 20,
    // written as one chunk; a full 1024-byte record takes eight chunks.
    record[0] = static_cast<std::uint8_t>(value_length);
    std::memcpy(record + 1, value, value_length);
    // A null text has length 0, so copy_n copies nothing; the text's terminator is never written.
    std::copy_n(text, text_length, record + 1 + value_length);
    return WriteFileInChunks(handle, record,
                             static_cast<std::uint32_t>(1 + value_length + text_length),
                             Protection::kPlain);
}

}  // namespace

Result WriteFileInChunks(std::int32_t handle, const std::uint8_t* data, std::uint32_t length,
                         Protection protection) {
    const bool secure = protection == Protection::kSecure;
    // Example: length 300 sends 128 bytes at offset 0, 128 at offset 128 and 44 at offset 256.
    // Length 0 sends nothing and returns kOk, which is how a null object leaves its file
    // unwritten.
    for (std::uint32_t offset = 0; offset < length; offset += kChunk) {
        const std::uint32_t size = length - offset < kChunk ? length - offset : kChunk;
        Command command(secure ? commands::kUpdateSecure : commands::kUpdatePlain);
        // The offset goes into P1-P2 and the chunk size into P3, which fits a byte because size
        // never exceeds kChunk.
        command.SetP1P2(offset);
        command.SetP3(static_cast<std::uint8_t>(size));
        // A chunk that Append refuses is reported as kWriteChunk, the same code as a chunk the
        // card refuses.
        if (!command.Append(data + offset, size)) {
            return Status::kWriteChunk;
        }
        StatusWord sw = kSwNoExchange;
        // Wrapped chunks go through TransmitSecure, and a failure there returns its own Result.
        // Plain chunks yield only a status word.
        if (secure) {
            if (const Result sent = TransmitSecure(handle, &command, &sw); !sent.ok()) {
                return sent;
            }
        } else {
            sw = Transmit(handle, command);
        }
        if (!Done(sw)) {
            return Status::kWriteChunk;
        }
    }
    return Status::kOk;
}

namespace {

// The reset must come first: CardBlock() then identifies this card to LoadIssuingKeys, which falls
// back to the latest kept keys when this card was not kept.
Result Personalise(std::int32_t handle, const CardObjects& objects) {
    if (const Result reset = ResetCard(handle); !reset.ok()) {
        return reset;
    }
    IssuingKeys keys{};
    LoadIssuingKeys(CardBlock(), &keys);
    // Authentication repeats CommonSteps' order: the issuing key first, then the authentication
    // key, while the challenge key stays the issuing key.
    SetExternalAuthKey(keys.issuing);
    SetChallengeKey(keys.issuing);
    if (const Result auth = ExternalAuthenticate(handle); !auth.ok()) {
        return auth;
    }
    SetExternalAuthKey(keys.authentication);
    if (const Result auth = ExternalAuthenticate(handle); !auth.ok()) {
        return auth;
    }
    if (const Result r = WriteKey(handle, commands::kWriteAppPin, nullptr, Status::kInstallPin);
        !r.ok()) {
        return r;
    }
    if (const Result r = WriteKey(handle, commands::kWriteUserPin, nullptr, Status::kInstallPin);
        !r.ok()) {
        return r;
    }
    // The unlock code is required and is installed under both unlock commands. A null one stops
    // the process here, before either command is sent.
    if (objects.unlock_code == nullptr) {
        return Status::kInstallUnlock03;
    }
    if (const Result r = WriteKey(handle, commands::kWriteUnlock03, objects.unlock_code,
                                  Status::kInstallUnlock03);
        !r.ok()) {
        return r;
    }
    if (const Result r = WriteKey(handle, commands::kWriteUnlock04, objects.unlock_code,
                                  Status::kInstallUnlock04);
        !r.ok()) {
        return r;
    }
    // Each file is selected and then written, in this order. Only 1004 is written under secure
    // messaging. A null object still selects its file but writes nothing to it.
    const struct {
        const CardCommand& select;
        Status select_failure;
        const std::uint8_t* object;
        Protection protection;
    } files[] = {
        {commands::kSelectCertificate, Status::kSelectCert, objects.sign_cert, Protection::kPlain},
        {commands::kSelect1006, Status::kSelect1006, objects.object_1006, Protection::kPlain},
        {commands::kSelect1002, Status::kSelect1002, objects.object_1002, Protection::kPlain},
        {commands::kSelect1005, Status::kSelect1005, objects.object_1005, Protection::kPlain},
        {commands::kSelect1004, Status::kSelect1004, objects.object_1004, Protection::kSecure},
    };
    for (const auto& file : files) {
        if (!SelectSucceeded(Exchange(handle, file.select))) {
            return file.select_failure;
        }
        if (const Result r =
                WriteFileInChunks(handle, file.object, ObjectLength(file.object), file.protection);
            !r.ok()) {
            return r;
        }
    }
    if (!SelectSucceeded(Exchange(handle, commands::kSelectCardInfo))) {
        return Status::kSelectCardInfo;
    }
    if (const Result r = WriteCardInfo(handle, objects.sign_cert, objects.card_info); !r.ok()) {
        return r;
    }
    // The closing command runs last, only after every file and the record have been written.
    return Done(Exchange(handle, commands::kCloseIssuing)) ? Status::kOk : Status::kCloseIssuing;
}

}  // namespace

// ClearSecureKeys runs whatever Personalise returns, so the secure-messaging keys are cleared on
// success and on every failure alike.
Result WriteCard(std::int32_t handle, const CardObjects& objects) {
    const Result result = Personalise(handle, objects);
    ClearSecureKeys();
    return result;
}

}  // namespace tessera

#endif
