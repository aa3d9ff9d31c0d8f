// One slot: a reader port of the product, the card in it and what the module knows of that
// card.  Every member is used under the token's mutex, which serialises all calls on the
// token: the product uses one handle from one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "cryptoki.h"
#include "der.h"
#include "host_crypto.h"
#include "product.h"

namespace tessera::pkcs11 {

inline constexpr std::size_t kPinSize = 8;
inline constexpr std::size_t kSignatureSize = 128;
inline constexpr CK_ULONG kKeyBits = 1024;

// A PIN kept between C_Login and C_Logout: the product's sign takes the PIN with every call.
class SecretPin {
  public:
    SecretPin() = default;
    ~SecretPin() { Clear(); }
    SecretPin(const SecretPin&) = delete;
    SecretPin& operator=(const SecretPin&) = delete;

    void Set(const std::uint8_t* pin);
    void Clear();
    [[nodiscard]] bool set() const { return set_; }
    [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }

  private:
    std::array<std::uint8_t, kPinSize> bytes_{};
    bool set_ = false;
};

// What the card holds, read once per card through the product.
struct CardData {
    std::optional<CertificateFields> certificate;
    Bytes id;  // CKA_ID of the three objects: SHA-1 of the modulus
    PublicKey key;
    std::string serial;  // CK_TOKEN_INFO serialNumber: the certificate serial's last 16 hex digits
    CK_RV certificate_read = CKR_OK;  // why there is no certificate, when there is none
};

class Token {
  public:
    Token(CK_SLOT_ID id, std::uint32_t port) : id_(id), port_(port) {}

    [[nodiscard]] CK_SLOT_ID id() const { return id_; }
    [[nodiscard]] std::uint32_t port() const { return port_; }
    std::mutex& mutex() { return mutex_; }

    // Whether a card is in the reader.  The reader is open while the token has sessions, and
    // otherwise only within one call (Release ends it), so that other processes can use the
    // card in between, as a serial port serves one process at a time.  Opening the reader
    // resets the card: one card command.
    [[nodiscard]] bool Probe(const Product& product);
    [[nodiscard]] bool present() const { return handle_ != 0; }
    [[nodiscard]] std::int32_t handle() const { return handle_; }
    // Closes the reader when no session needs it.
    void Release(const Product& product);

    // The card's certificate and key, read through the product on first use while the reader
    // is open.
    const CardData& Data(const Product& product);
    // The card's data if it has been read, without reading it.
    [[nodiscard]] const CardData* Cached() const { return data_ ? &*data_ : nullptr; }
    // The card-information record (the holder's name), read when asked for.
    const std::string& Holder(const Product& product);
    void Close(const Product& product);

    void Logout() {
        logged_in = false;
        pin.Clear();
    }
    // Tries observed through this module since the last accepted PIN.
    void RecordPinResult(CK_RV rv);
    [[nodiscard]] CK_FLAGS PinFlags() const;

    CK_ULONG sessions = 0;
    CK_ULONG rw_sessions = 0;
    bool logged_in = false;
    SecretPin pin;

  private:
    CK_SLOT_ID id_;
    std::uint32_t port_;
    std::mutex mutex_;
    std::int32_t handle_ = 0;
    std::optional<CardData> data_;
    std::optional<std::string> holder_;
    Bytes last_certificate_;  // the certificate of the card the PIN counts belong to
    unsigned wrong_pins_ = 0;
    bool pin_locked_ = false;
};

}  // namespace tessera::pkcs11
