// Everything a virtual card keeps across resets: the content of its card file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tessera/card/bytes.h"

namespace tessera::card {

using Key8 = std::array<uint8_t, 8>;

// The two card kinds the product tells apart by reset-data byte 1.
enum class CardKind : uint8_t {
    kReaderCard,  // kind 100: ATR byte 1 0xE8
    kUsbToken,    // kind 200: ATR byte 1 0x70
};

// Issuing states reported by the issuing-state query (byte 0 of its answer).
namespace issuing {
inline constexpr uint8_t kBlank = 1;       // nothing installed
inline constexpr uint8_t kConfigured = 2;  // card configuration done, no issuing card key yet
inline constexpr uint8_t kPrepared = 3;    // issuing card key installed, not closed
inline constexpr uint8_t kClosed = 4;      // closing command has run
inline constexpr uint8_t kTerminated = 8;  // end of life
}  // namespace issuing

// Key types as WRITE KEY installs them; only PINs and unlock codes are checked by commands.
namespace key_type {
inline constexpr uint8_t kPin = 0x03;
inline constexpr uint8_t kUnlockCode = 0x04;
}  // namespace key_type

inline constexpr uint8_t kMaxTries = 3;
inline constexpr uint16_t kMasterFileId = 0x3F00;
inline constexpr size_t kModulusBytes = 128;

struct KeyEntry {
    uint8_t type = 0;
    std::array<uint8_t, 7> attributes{};
    Key8 value{};
    uint8_t tries_left = kMaxTries;  // counted for PINs and unlock codes only

    bool operator==(const KeyEntry&) const = default;
};

struct MasterFile {
    uint8_t type = 0;
    uint16_t size = 0;  // room for all elementary files together
    uint8_t create_p2 = 0;
    Bytes attributes;

    bool operator==(const MasterFile&) const = default;
};

struct ElementaryFile {
    uint8_t type = 0;
    uint16_t size = 0;  // capacity fixed at creation
    uint8_t create_p2 = 0;
    Bytes attributes;
    Bytes data;  // the written part: data.size() is the written length

    bool operator==(const ElementaryFile&) const = default;
};

// Big-endian magnitudes; the modulus is exactly 128 bytes.
struct RsaKeyPair {
    Bytes modulus;
    Bytes public_exponent;
    Bytes private_exponent;

    bool operator==(const RsaKeyPair&) const = default;
};

struct CardImage {
    CardKind kind = CardKind::kReaderCard;
    Key8 serial{};           // in the reset data, from which the product derives card keys
    uint8_t card_state = 0;  // 1..4 are reported in the reset data; 0 is a normal card
    uint8_t issuing_state = issuing::kBlank;

    std::array<uint8_t, 8> issuer_code{};  // presented by the re-issue command
    uint8_t issuer_code_tries_left = kMaxTries;

    std::optional<Key8> issuing_key;  // installed in plain on a blank card
    uint8_t issuing_key_trailer = 0;  // the byte that follows it in the install command
    std::optional<Key8> authentication_key;
    std::optional<Bytes> configuration;  // data of the card-configuration command

    std::optional<MasterFile> master_file;
    std::map<uint16_t, ElementaryFile> files;
    std::map<uint8_t, KeyEntry> keys;
    std::optional<RsaKeyPair> key_pair;

    bool operator==(const CardImage&) const = default;
};

}  // namespace tessera::card
