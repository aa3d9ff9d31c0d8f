// Test-side helpers for the virtual card: hex, the product's DES wrapping computed here from
// libgcrypt (independently of the card's own code), and the command sequences the product sends
// to issue and use a card.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/card/card_image.h"
#include "tessera/card/card_os.h"

namespace tessera::card::test {

using Key8 = std::array<uint8_t, 8>;

Bytes H(std::string_view hex);  // aborts the test program on a malformed literal
std::string Hex(const Bytes& bytes);
Bytes Concat(Bytes a, const Bytes& b);
Bytes Reverse(Bytes bytes);
Bytes Text(std::string_view text);

// --- crypto, straight from libgcrypt -----------------------------------------------------------

void InitGcrypt();
Key8 Des(const Key8& key, const Key8& block);
Key8 Des(const Key8& key, const Bytes& block);  // block: first 8 bytes
// ISO 9797-1 MAC algorithm 1, padding method 2, single DES, IV zero; 4-byte result.
Bytes Mac4(const Key8& key, const Bytes& data);
// The product's wrap of a plain command [CLA INS P1 P2 Lc data]: DES-ECB of
// [n, data, 0x80, 0..] (no padding when n + 1 fills whole blocks), Lc = encrypted + 4, MAC.
Bytes Wrap(const Bytes& plain_command, const Key8& session_key);

// RSA with libgcrypt's public-key functions on the card's public key.
bool VerifySha1Signature(const Bytes& modulus, const Bytes& digest, const Bytes& signature);
Bytes RawPublicEncrypt(const Bytes& modulus, const Bytes& block);  // block^65537 mod n
Bytes Sha1(const Bytes& data);

// --- the product's commands --------------------------------------------------------------------

namespace cmd {
inline constexpr std::string_view kVerifyAppPin = "0020008A083539313733303436";
inline constexpr std::string_view kWriteAppPin = "84D4000111030A000000000303113539313733303436";
inline constexpr std::string_view kWriteUserPin = "84D40001110302000011110303223634393732303533";
inline constexpr std::string_view kDefaultUserPin = "3634393732303533";  // "64972053"
inline constexpr std::string_view kWriteUnlock3 = "84D4000111040300001111030322";
inline constexpr std::string_view kWriteUnlock4 = "84D4000111080400001111030322";
inline constexpr std::string_view kWritePinChangeKey = "84D4000111010601010000000000";
inline constexpr std::string_view kFixedKeys[] = {
    "84D40001110205010100000000004C2A9E0B7D13F568",
    "84D40001110A08010100000000004C2A9E0B7D13F568",
    "84D40001110B09010100000000004C2A9E0B7D13F568",
};
inline constexpr std::string_view kCreateFiles[] = {
    "80e00000163F003840000000A04002A020040F010005AABBCCDDFF",
    "80E00006111001150100000030301111212100200800",
    "80E000091110020A0120000001012121222200002222",
    "80E0000A1110030B0160000001012121212100002222",
    "80E00008111004090160000001012121212100002222",
    "80E00007111005080120000001012121222200002222",
    "80E000020F100601080000000101212122220000",
    "80E000020F100701080000000101212111110000",
    "80E000020F100801040000000101212100000000",
};
}  // namespace cmd

struct Answer {
    uint16_t sw = 0;
    Bytes data;
};

// Anything that takes commands: the card OS directly or a reader library.
class Transport {
  public:
    virtual ~Transport() = default;
    virtual Bytes Reset() = 0;
    virtual Answer Send(const Bytes& command, uint8_t room = 200) = 0;
    Answer Send(std::string_view hex) { return Send(H(hex)); }
};

class CardOsTransport final : public Transport {
  public:
    explicit CardOsTransport(CardOs& card) : card_(card) {}
    Bytes Reset() override { return card_.Reset(); }
    Answer Send(const Bytes& command, uint8_t room = 200) override;
    using Transport::Send;

  private:
    CardOs& card_;
};

struct MasterKeys {
    Key8 issuing{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    Key8 authentication{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    Key8 pin_change{0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F, 0x70, 0x61};
};

struct CardKeys {
    Key8 issuing{};
    Key8 authentication{};
    Key8 pin_change{};
};

// The card keys the product derives: DES of reset-data bytes 4..11 under each master key.
CardKeys DeriveCardKeys(const Bytes& reset_data, const MasterKeys& masters = {});

// The product's multi-command steps, each returning the status of its last command.
class Flows {
  public:
    Flows(Transport& transport, CardKeys keys) : t_(transport), keys_(keys) {}

    uint16_t ExternalAuthenticate(const Key8& key);
    // GET CHALLENGE 8, session key DES_key(challenge), wrap, send.
    Answer SendSecure(const Bytes& plain_command, const Key8& challenge_key);
    // Plain or secure chunked write of the selected file, 128 bytes per command.
    uint16_t WriteChunks(const Bytes& data, bool secure);
    // The reads the two editions make of the selected certificate file.
    Answer ReadCertificate(bool token_edition, Bytes& out);

    // The blank-card branch and common steps of card initialisation; returns the status of the
    // first failing command (0x9000 when all passed) and the public-key answer.
    uint16_t InitBlankCard(Bytes* public_key_answer = nullptr);
    // The issued-card branch: re-issue with the issuer code, format, configuration, common steps.
    uint16_t InitIssuedCard(const std::string& issuer_code, Bytes* public_key_answer = nullptr);
    uint16_t CommonInitSteps(Bytes* public_key_answer);
    // Personalisation: PINs, unlock code, files (cert to 1007, 1004 secure), card info, close.
    uint16_t WriteCard(const Bytes& certificate, const Bytes& unlock_code, const Bytes& object1004,
                       const Bytes& card_info);

    const CardKeys& keys() const { return keys_; }

  private:
    Transport& t_;
    CardKeys keys_;
};

// A certificate-like DER blob (30 82 hi lo ...) of the given total length.
Bytes FakeDer(size_t total_length, uint8_t seed);

}  // namespace tessera::card::test
