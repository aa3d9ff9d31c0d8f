#include "token.h"

#include <algorithm>
#include <cstring>

#include "debug.h"
#include "platform/wipe.h"

namespace tessera::pkcs11 {
namespace {

// The card's certificate file holds 2048 bytes; the export writes up to that many.
constexpr std::uint32_t kCertificateRoom = 2048;
// Tessera_GetCardInfo1 needs 200 bytes of room.
constexpr std::uint32_t kCardInfoRoom = 200;
constexpr std::size_t kSerialChars = 16;

std::string HexTail(const Bytes& der_integer, std::size_t chars) {
    // The value of the INTEGER, without its tag and length.
    const std::size_t size = DerElementSize(der_integer.data(), der_integer.size());
    if (size == 0 || der_integer.size() < 2) {
        return {};
    }
    const std::size_t header = der_integer[1] < 0x80 ? 2 : 2 + (der_integer[1] & 0x7Fu);
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = header; i < size; ++i) {
        hex += kDigits[der_integer[i] >> 4];
        hex += kDigits[der_integer[i] & 0x0F];
    }
    const std::size_t first = hex.find_first_not_of('0');
    hex = first == std::string::npos ? "0" : hex.substr(first);
    return hex.size() > chars ? hex.substr(hex.size() - chars) : hex;
}

}  // namespace

void SecretPin::Set(const std::uint8_t* pin) {
    std::memcpy(bytes_.data(), pin, kPinSize);
    set_ = true;
}

void SecretPin::Clear() {
    tessera::platform::Wipe(bytes_.data(), bytes_.size());
    set_ = false;
}

bool Token::Probe(const Product& product) {
    if (handle_ != 0) {
        return true;
    }
    std::int32_t handle = 0;
    const std::int32_t opened = product.InitEnv1(port_, &handle);
    if (opened == TESSERA_OK || opened == TESSERA_E_RESET_WARNING) {
        handle_ = handle;
        return handle_ != 0;
    }
    // On a failed reset the reader stays open.
    if (handle != 0 && product.ClearEnv1(&handle) != TESSERA_OK) {
        Debug("the reader on COM" + std::to_string(port_) + " would not close");
    }
    return false;
}

void Token::Release(const Product& product) {
    if (sessions == 0) {
        Close(product);
    }
}

void Token::Close(const Product& product) {
    if (handle_ != 0) {
        // A reader that will not close is given up all the same: the handle is not used again.
        std::int32_t handle = handle_;
        if (product.ClearEnv1(&handle) != TESSERA_OK) {
            Debug("the reader on COM" + std::to_string(port_) + " would not close");
        }
    }
    handle_ = 0;
    data_.reset();
    holder_.reset();
    Logout();
}

const std::string& Token::Holder(const Product& product) {
    if (!holder_) {
        std::string holder;
        std::uint8_t info[kCardInfoRoom] = {};
        std::uint32_t info_length = sizeof info;
        if (handle_ != 0 && product.GetCardInfo1(handle_, info, &info_length) == TESSERA_OK &&
            info_length <= sizeof info) {
            holder.assign(reinterpret_cast<const char*>(info), info_length);
        }
        holder_ = std::move(holder);
    }
    return *holder_;
}

const CardData& Token::Data(const Product& product) {
    if (data_) {
        return *data_;
    }
    CardData data;
    if (handle_ != 0) {
        Bytes certificate(kCertificateRoom, 0);
        std::uint32_t length = 0;
        const std::int32_t read = product.GetSignCert1(handle_, certificate.data(), &length);
        if (read != TESSERA_OK || length > certificate.size()) {
            data.certificate_read = CKR_DEVICE_ERROR;
        } else {
            data.certificate = ParseCertificate(certificate.data(), length);
        }
    }
    if (data.certificate) {
        const CertificateFields& fields = *data.certificate;
        data.key.modulus = fields.modulus;
        data.key.exponent = fields.exponent;
        std::uint8_t id[kSha1Size];
        if (Sha1Of(fields.modulus.data(), fields.modulus.size(), id)) {
            data.id.assign(id, id + kSha1Size);
        }
        data.serial = HexTail(fields.serial, kSerialChars);
        // Another card in the reader: the tries seen belong to the card that left.
        if (!last_certificate_.empty() && fields.der != last_certificate_) {
            wrong_pins_ = 0;
            pin_locked_ = false;
        }
        last_certificate_ = fields.der;
    }
    data_ = std::move(data);
    return *data_;
}

void Token::RecordPinResult(CK_RV rv) {
    if (rv == CKR_OK) {
        wrong_pins_ = 0;
        pin_locked_ = false;
    } else if (rv == CKR_PIN_INCORRECT) {
        ++wrong_pins_;
    } else if (rv == CKR_PIN_LOCKED) {
        pin_locked_ = true;
    }
}

CK_FLAGS Token::PinFlags() const {
    // The card allows three tries.  The product says only "wrong" or "blocked", so the count is
    // what this module saw since the card's last accepted PIN.
    if (pin_locked_ || wrong_pins_ >= 3) {
        return CKF_USER_PIN_LOCKED;
    }
    CK_FLAGS flags = 0;
    if (wrong_pins_ >= 1) {
        flags |= CKF_USER_PIN_COUNT_LOW;
    }
    if (wrong_pins_ == 2) {
        flags |= CKF_USER_PIN_FINAL_TRY;
    }
    return flags;
}

}  // namespace tessera::pkcs11
