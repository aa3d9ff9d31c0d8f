// Cards in the states the tests start from, built through the product's own command sequences.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/card_test_support.h"
#include "tessera/card/card_commands.h"
#include "tessera/card/card_os.h"

namespace tessera::card::test {

inline constexpr Key8 kSerial = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
inline const Bytes kUnlockCode = H("5545434F44453031");  // "UECODE01"

inline CardImage BlankImage(CardKind kind = CardKind::kReaderCard) {
    NewCardOptions options;
    options.kind = kind;
    options.serial = kSerial;
    options.issuer_code = "ISSUER42";
    auto random = MakeSeededRandom("blank");
    return MakeNewCard(options, *random);
}

// A card the test talks to through the card OS, with a record of every save.
class CardUnderTest {
  public:
    explicit CardUnderTest(CardImage image, std::string_view seed = "card-under-test")
        : os_(std::move(image), MakeSeededRandom(seed),
              [this](const CardImage& saved) {
                  if (fail_saves)
                      throw std::runtime_error("disk full");
                  ++saves;
                  last_saved = saved;
              }),
          transport_(os_) {
        atr_ = os_.Reset();
        flows_ = std::make_unique<Flows>(transport_, DeriveCardKeys(atr_));
    }

    Transport& t() { return transport_; }
    Flows& flows() { return *flows_; }
    CardOs& os() { return os_; }
    const CardKeys& keys() const { return flows_->keys(); }
    const Bytes& atr() const { return atr_; }
    uint16_t Sw(std::string_view hex) { return transport_.Send(hex).sw; }
    uint16_t Sw(const Bytes& command) { return transport_.Send(command).sw; }

    int saves = 0;
    bool fail_saves = false;
    CardImage last_saved;

  private:
    CardOs os_;
    CardOsTransport transport_;
    Bytes atr_;
    std::unique_ptr<Flows> flows_;
};

inline const Bytes& Certificate() {
    static const Bytes cert = FakeDer(1000, 0x42);
    return cert;
}
inline const Bytes& Object1004() {
    static const Bytes object = FakeDer(200, 0x04);
    return object;
}
inline Bytes CardInfo() {
    return Concat(H("05A1A2A3A4A5"), Text("card info text"));
}

// After card initialisation (state 3: files, keys and key pair, no PINs yet).  Key generation
// is slow, so the image is made once and copied.
inline const CardImage& PreparedImage() {
    static const CardImage image = [] {
        CardUnderTest card(BlankImage());
        const uint16_t sw = card.flows().InitBlankCard();
        if (sw != 0x9000) {
            ADD_FAILURE() << "initialisation failed with " << std::hex << sw;
        }
        return card.os().image();
    }();
    return image;
}

// After personalisation (state 4): PINs, unlock code, certificate, card information.
inline const CardImage& IssuedImage() {
    static const CardImage image = [] {
        CardUnderTest card(PreparedImage());
        const uint16_t sw =
            card.flows().WriteCard(Certificate(), kUnlockCode, Object1004(), CardInfo());
        if (sw != 0x9000) {
            ADD_FAILURE() << "personalisation failed with " << std::hex << sw;
        }
        return card.os().image();
    }();
    return image;
}

inline Bytes VerifyUserPin(const Bytes& pin) {
    return Concat(H("0020008208"), pin);
}
inline const Bytes kUserPin = H(cmd::kDefaultUserPin);
inline const Bytes kWrongPin = H("3030303030303030");

}  // namespace tessera::card::test
