// The signing certificate from the card and the public key of a certificate.
#include <cstring>

#include "cert/cert.h"
#include "cert/der_length.h"
#include "pin/pin.h"
#include "session/apdu.h"
#include "session/commands.h"
#include "session/edition.h"
#include "tessera/client_library.h"

namespace tessera {
namespace {

// 30 81 89 02 81 81 00: SEQUENCE of 137 bytes, then INTEGER of 129 bytes with a sign byte:
// the start of a 1024-bit RSAPublicKey.
constexpr std::uint8_t kRsa1024KeyHeader[] = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};

// Appends one answer to the certificate, refusing anything past the file's size.
bool Append(std::uint8_t* out, std::uint32_t* offset, const std::uint8_t* data,
            std::uint32_t length) {
    if (length > kCertificateFileSize - *offset) {
        return false;
    }
    std::memcpy(out + *offset, data, length);
    *offset += length;
    return true;
}

// The issuing edition finds the key itself; the token edition asks the base library.
[[maybe_unused]] Result DerPublicKey(const std::uint8_t* cert, std::uint32_t available,
                                     std::uint8_t* key, std::uint32_t* key_length) {
    if (cert == nullptr || key == nullptr || key_length == nullptr) {
        return Status::kNoPublicKey;
    }
    const std::uint32_t total = CertificateLength(cert, available);
    // The certificate must lie within what can be read, and hold the whole 140-byte key.
    if (total < sizeof kRsa1024KeyHeader || total > kCertificateWorkRoom || total > available ||
        *key_length < kDerPublicKeySize) {
        return Status::kNoPublicKey;
    }
    for (std::uint32_t at = 0; at + kDerPublicKeySize <= total; ++at) {
        if (std::memcmp(cert + at, kRsa1024KeyHeader, sizeof kRsa1024KeyHeader) == 0) {
            std::memcpy(key, cert + at, kDerPublicKeySize);
            *key_length = kDerPublicKeySize;
            return Status::kOk;
        }
    }
    return Status::kNoPublicKey;
}

}  // namespace

std::uint32_t CertificateLength(const std::uint8_t* cert, std::uint32_t available) {
    constexpr int kSequence = 0x30;
    return DerTotalSize(cert, available, kOuterCertificate, kSequence);
}

Result ReadCertificateFile(std::int32_t handle, std::uint8_t* out, std::uint32_t* length) {
    Command command(commands::kReadBinary128);
    std::uint32_t offset = 0;
    for (;;) {
        command.SetP1P2(offset);
        Response response;
        const StatusWord sw = Transmit(handle, command, &response);
        if (Done(sw)) {
            // 9000 with no data would repeat the same read for ever; more than the file holds
            // would overrun the caller's buffer.
            if (response.length == 0 || !Append(out, &offset, response.bytes, response.length)) {
                return Status::kReadCert;
            }
            continue;
        }
        if (MeaningOf(sw) != SwMeaning::kWrongLength) {
            return Status::kReadCert;
        }
        if (kTokenEdition && Sw2(sw) == 0) {
            break;  // nothing left past the end
        }
        // The card told the exact number of bytes left: one more read, then the end.  Fewer
        // than it told would end the certificate short of its end.
        command.SetP3(Sw2(sw));
        if (!Done(Transmit(handle, command, &response)) || response.length < Sw2(sw) ||
            !Append(out, &offset, response.bytes, response.length)) {
            return Status::kReadCert;
        }
        break;
    }
    *length = offset;
    return Status::kOk;
}

Result ReadSignCertificate(std::int32_t handle, std::uint8_t* cert, std::uint32_t* cert_length) {
    if (const Result app = VerifyAppPin(handle); !app.ok()) {
        return app;
    }
    if (!SelectSucceeded(Exchange(handle, commands::kSelectCertificate))) {
        return Status::kSelectCert;
    }
    if (cert == nullptr || cert_length == nullptr) {
        return Status::kReadCert;
    }
    return ReadCertificateFile(handle, cert, cert_length);
}

Result PublicKeyOf(const std::uint8_t* cert, std::uint32_t available, std::uint8_t* key,
                   std::uint32_t* key_length) {
    if constexpr (kIssuingEdition) {
        return DerPublicKey(cert, available, key, key_length);
    } else {
        // The base library takes the extent from the certificate's own outer length: make sure
        // that extent lies within what can be read.
        const std::uint32_t total = DerTotalSize(cert, available, kDefinite3);
        if (total == 0 || total > available) {
            return Status::kNoPublicKey;
        }
        const std::int32_t code = GetUsrPubKey(cert, key, key_length);
        return code == 0 ? Result(Status::kOk) : Result::BaseLibrary(code);
    }
}

Result UserPublicKey(const std::uint8_t* cert, std::uint8_t* key, std::uint32_t* key_length) {
    if constexpr (kIssuingEdition) {
        // The caller vouches for the certificate's declared length; the work room bounds it.
        return DerPublicKey(cert, kCertificateWorkRoom, key, key_length);
    } else {
        const std::int32_t code = GetUsrPubKey(cert, key, key_length);
        return code == 0 ? Result(Status::kOk) : Result::BaseLibrary(code);
    }
}

}  // namespace tessera
