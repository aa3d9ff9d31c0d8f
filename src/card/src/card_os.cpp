/*
 * Emulates the card's operating system: it parses short APDUs and runs each one against copies of
 * the card image and the session. Transmit uses up any pending challenge, parses the command, and
 * lets a Command object check CLA and dispatch on INS. It then compares the copied image with the
 * stored one to decide whether the save function must run. The new image replaces the stored one
 * only after the save accepts it; the session copy is kept after any command that ran to a
 * response that was not oversized. Verified PINs, the selected file, authentication flags and the
 * one-shot challenge live only in the session, and Reset wipes them. Secure commands are checked
 * and decrypted under a session key, which is the challenge DES-encrypted under the relevant card
 * key.
 */
#include "tessera/card/card_os.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <utility>
#include <variant>

#include "tessera/card/crypto.h"
#include "tessera/card/status.h"

namespace tessera::card {
namespace {

// --- command parsing ---------------------------------------------------------------------------

struct Apdu {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    // The length of the whole command; DataOf and LeOf use it to tell the short cases apart.
    size_t length = 0;  // whole command
    // The fifth byte when present: Le or a zero Lc for a 5-byte command, Lc for longer ones.
    std::optional<uint8_t> p3;
    Bytes data;  // present when the command carries Lc and data
};

// ISO/IEC 7816-3 short cases: 4 bytes (case 1), 5 bytes (P3 is Le, or Lc 0), 5 + Lc (case 3),
// 6 + Lc (case 4, trailing Le).  Anything else is a length error.
std::optional<Apdu> Parse(std::span<const uint8_t> command) {
    // Anything shorter than a header, or longer than kMaxCommandLength, makes Transmit answer
    // 6700.
    if (command.size() < 4 || command.size() > kMaxCommandLength) {
        return std::nullopt;
    }
    Apdu apdu;
    apdu.cla = command[0];
    apdu.ins = command[1];
    apdu.p1 = command[2];
    apdu.p2 = command[3];
    apdu.length = command.size();
    if (command.size() == 4) {
        return apdu;
    }
    apdu.p3 = command[4];
    // A 5-byte command is kept with empty data. Each handler decides through DataOf or LeOf
    // whether P3 is Le or a zero Lc.
    if (command.size() == 5) {
        return apdu;
    }
    const size_t lc = command[4];
    // For example, a VERIFY header with Lc 08 and 8 data bytes is 13 = 5 + 8 bytes (case 3). One
    // more byte gives 14 = 6 + 8 (case 4), and the trailing Le is not kept. A length of 12 or 15
    // fails.
    if (command.size() != 5 + lc && command.size() != 6 + lc) {
        return std::nullopt;
    }
    apdu.data.assign(command.begin() + 5, command.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    return apdu;
}

// A command that carries data: nullopt when P3 announces data that are not there.
std::optional<Bytes> DataOf(const Apdu& apdu) {
    // A 5-byte command with nonzero P3 announced data it does not carry. With P3 0, or as a 4-byte
    // command, it yields empty data.
    if (apdu.length == 5 && apdu.p3.value_or(0) != 0) {
        return std::nullopt;
    }
    return apdu.data;
}

// A command that expects data back: Le, where 0 (or none) means "as much as there is".
std::optional<size_t> LeOf(const Apdu& apdu) {
    // Only 4- and 5-byte commands can carry Le. Anything longer carried data, so handlers that
    // expect Le answer wrong length to it.
    if (apdu.length > 5) {
        return std::nullopt;
    }
    return apdu.p3.value_or(0);
}

Response Status(uint16_t status) {
    return Response{status, {}};
}
Response Ok(Bytes data = {}) {
    return Response{sw::kOk, std::move(data)};
}
// The status is 63Cx with x the tries left, so 3 tries gives 0x63C3; no tries left is reported as
// blocked (6983) instead.
Response TriesLeft(uint8_t tries) {
    return Status(tries == 0 ? sw::kBlocked : static_cast<uint16_t>(sw::kWrongSecretBase | tries));
}
// The status is 6Cxx with xx the exact length's low byte: 9 available gives 0x6C09.
Response WrongLe(size_t exact) {
    return Status(static_cast<uint16_t>(sw::kWrongLeBase | static_cast<uint16_t>(exact & 0xFF)));
}

// Values exchanged with the host are sent least significant byte first, while the RSA routines
// here work on big-endian numbers; Reversed converts between the two.
Bytes Reversed(std::span<const uint8_t> bytes) {
    return Bytes(bytes.rbegin(), bytes.rend());
}

// Different lengths fail at once. Otherwise the XORs of all byte pairs are accumulated, so every
// byte is compared wherever the first difference lies.
bool SameSecret(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) {
        return false;
    }
    uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// The caller must pass at least 8 bytes; only the first 8 are copied.
Key8 First8(std::span<const uint8_t> bytes) {
    Key8 out{};
    std::copy_n(bytes.begin(), out.size(), out.begin());
    return out;
}

// The read condition of an elementary file sits in its seventh attribute byte; 0x11 (the
// certificate file as the product creates it) asks for the application PIN.
constexpr size_t kReadConditionIndex = 6;
constexpr uint8_t kReadNeedsApplicationPin = 0x11;

// Fixed key ids: READ BINARY's protected files and DECRYPT check the application PIN, SIGN checks
// the user PIN, and CHANGE PIN and REISSUE are wrapped under the PIN-change key.
constexpr uint8_t kApplicationPin = 0x0A;
constexpr uint8_t kUserPin = 0x02;
constexpr uint8_t kPinChangeKey = 0x06;

// SHA-1 DigestInfo prefix (RFC 8017): the card puts it in front of the 20 digest bytes.
constexpr uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// --- the commands ------------------------------------------------------------------------------

class Command {
  public:
    // A Command runs once, on the copies Transmit made, so it may change card and session freely.
    // Transmit discards both on a throw or a failed save. The challenge passed in is the one
    // Transmit took out of the session before copying it.
    Command(CardImage& card, Session& session, RandomSource& random, const Apdu& apdu,
            std::optional<Key8> challenge)
        : card_(card), session_(session), random_(random), apdu_(apdu), challenge_(challenge) {}

    Response Run() {
        // A terminated card answers only ISSUING STATE, SELECT, READ BINARY and GET CHALLENGE.
        // Every other command gets 6985 before its CLA is checked.
        if (card_.issuing_state == issuing::kTerminated && !AllowedWhenTerminated()) {
            return Status(sw::kConditionsNotSatisfied);
        }
        // Most INS values check their one expected CLA here and answer 6E00 on a mismatch. CHANGE
        // PIN, KEY INSTALL and REISSUE check CLA themselves, because they tell a plain form from a
        // secure one.
        switch (apdu_.ins) {
            case 0xA4:
                return Require(0x00) ? Select() : Status(sw::kClaNotSupported);
            case 0xB0:
                return Require(0x00) ? ReadBinary() : Status(sw::kClaNotSupported);
            case 0xD6:
                // CLA 0x04 is the secure-messaging form of UPDATE BINARY.
                return Require(0x00, 0x04) ? UpdateBinary() : Status(sw::kClaNotSupported);
            case 0x20:
                return Require(0x00) ? Verify() : Status(sw::kClaNotSupported);
            case 0x2C:
                return Require(0x80) ? Unlock() : Status(sw::kClaNotSupported);
            case 0x5E:
                return ChangePin();
            case 0x84:
                return Require(0x00) ? GetChallenge() : Status(sw::kClaNotSupported);
            case 0x82:
                return Require(0x00) ? ExternalAuthenticate() : Status(sw::kClaNotSupported);
            case 0xE0:
                return Require(0x80) ? CreateFile() : Status(sw::kClaNotSupported);
            case 0xD4:
                return KeyInstall();
            case 0xCA:
                return Require(0x00) ? IssuingData() : Status(sw::kClaNotSupported);
            case 0xC8:
                return Require(0xBF) ? IssuingState() : Status(sw::kClaNotSupported);
            case 0x05:
                return Require(0x00) ? Format() : Status(sw::kClaNotSupported);
            case 0x03:
                return Require(0x00) ? CloseIssuing() : Status(sw::kClaNotSupported);
            case 0x04:
                return Reissue();
            case 0xD0:
                return Require(0x80) ? GenerateKeyPair() : Status(sw::kClaNotSupported);
            case 0xD8:
                return Require(0x80) ? ReadPublicKey() : Status(sw::kClaNotSupported);
            case 0xF2:
                return Require(0x80) ? Sign() : Status(sw::kClaNotSupported);
            case 0xF8:
                return Require(0x80) ? Decrypt() : Status(sw::kClaNotSupported);
            default:
                return Status(sw::kInsNotSupported);
        }
    }

  private:
    bool Require(uint8_t cla) const { return apdu_.cla == cla; }
    bool Require(uint8_t a, uint8_t b) const { return apdu_.cla == a || apdu_.cla == b; }
    bool P1P2(uint8_t p1, uint8_t p2) const { return apdu_.p1 == p1 && apdu_.p2 == p2; }
    // Bit 0x04 of CLA marks secure messaging, as in 0x84 and 0x04.
    static bool Secure(uint8_t cla) { return (cla & 0x04) != 0; }

    bool AllowedWhenTerminated() const {
        return apdu_.ins == 0xC8 || apdu_.ins == 0xA4 || apdu_.ins == 0xB0 || apdu_.ins == 0x84;
    }

    // Commands that build the card: refused once the card is closed (and when terminated).
    bool IssuingOpen() const {
        // Issuing is open while the card is blank, configured or prepared, and also for any state
        // value without a name.
        return card_.issuing_state != issuing::kClosed &&
               card_.issuing_state != issuing::kTerminated;
    }

    const KeyEntry* FindKey(uint8_t id, uint8_t type) const {
        const auto it = card_.keys.find(id);
        return it != card_.keys.end() && it->second.type == type ? &it->second : nullptr;
    }

    // Checks and removes the secure-messaging layer: MAC over header and cryptogram under the
    // session key DES_k(challenge), then DES-ECB decryption and removal of the length byte and
    // padding.  On success the plain data are returned; otherwise the status to answer.
    std::variant<Bytes, uint16_t> Unwrap(const std::optional<Key8>& key) const {
        // Every secure command needs the challenge from the command just before it; without one
        // the answer is 6985.
        if (!challenge_) {
            return sw::kConditionsNotSatisfied;
        }
        if (!key) {
            return sw::kDataNotFound;
        }
        const auto data = DataOf(apdu_);
        // The data are the cryptogram, a multiple of 8 bytes and possibly empty, followed by a
        // 4-byte MAC. For example, 20 bytes is two blocks plus the MAC, while 19 bytes fails.
        if (!data || data->size() < 4 || (data->size() - 4) % 8 != 0) {
            return sw::kSecureMessagingWrong;
        }
        const Key8 session_key = crypto::DesEncrypt(*key, *challenge_);
        const size_t encrypted = data->size() - 4;
        // The MAC covers the 5-byte header as sent, P3 included, followed by the cryptogram. P3 is
        // present because the data are at least 4 bytes.
        Bytes mac_input = {apdu_.cla, apdu_.ins, apdu_.p1, apdu_.p2, *apdu_.p3};
        mac_input.insert(mac_input.end(), data->begin(),
                         data->begin() + static_cast<std::ptrdiff_t>(encrypted));
        const Key8 mac = crypto::CbcMac(session_key, mac_input);
        // Only the first 4 bytes of the 8-byte CBC-MAC are sent and compared.
        if (!SameSecret(std::span(mac).first(4), std::span(*data).subspan(encrypted))) {
            return sw::kSecureMessagingWrong;
        }
        // A MAC-only command has no cryptogram and yields empty plain data.
        if (encrypted == 0) {
            return Bytes{};
        }
        Bytes plain;
        for (size_t offset = 0; offset < encrypted; offset += 8) {
            const Key8 block =
                crypto::DesDecrypt(session_key, First8(std::span(*data).subspan(offset)));
            plain.insert(plain.end(), block.begin(), block.end());
        }
        // [n, n data bytes, then 0x80 and zeros up to the block end unless n + 1 fills it].
        const size_t n = plain[0];
        if (n + 1 > plain.size()) {
            return sw::kSecureMessagingWrong;
        }
        // With n = 8, the 9 bytes are padded to 16; with n = 7, the 8 bytes fill one block and
        // carry no padding. Any other plaintext length is rejected.
        const size_t padded = (n + 1) % 8 == 0 ? n + 1 : (n + 1) / 8 * 8 + 8;
        if (padded != plain.size()) {
            return sw::kSecureMessagingWrong;
        }
        // Where padding exists it must be 0x80 followed by zeros; when n + 1 fills the blocks
        // exactly there is nothing to check.
        if (n + 1 < plain.size()) {
            if (plain[n + 1] != 0x80 ||
                !std::all_of(plain.begin() + static_cast<std::ptrdiff_t>(n + 2), plain.end(),
                             [](uint8_t b) { return b == 0; })) {
                return sw::kSecureMessagingWrong;
            }
        }
        return Bytes(plain.begin() + 1, plain.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    }

    // The key with id 0x06 protects CHANGE PIN and REISSUE, whatever its type.
    std::optional<Key8> PinChangeKey() const {
        const auto it = card_.keys.find(kPinChangeKey);
        if (it == card_.keys.end()) {
            return std::nullopt;
        }
        return it->second.value;
    }

    // --- files -------------------------------------------------------------------------------

    Response Select() {
        // SELECT takes only P1 P2 00 00, with either a 2-byte file id or no data at all to mean
        // the master file.
        if (!P1P2(0x00, 0x00)) {
            return Status(sw::kWrongP1P2);
        }
        const auto data = DataOf(apdu_);
        if (!data || (data->size() != 0 && data->size() != 2)) {
            return Status(sw::kWrongLength);
        }
        const uint16_t id =
            data->empty() ? kMasterFileId : static_cast<uint16_t>((*data)[0] << 8 | (*data)[1]);
        // Nothing can be selected on a card without a master file, not even the master file
        // itself.
        if (!card_.master_file) {
            return Status(sw::kFileNotFound);
        }
        if (id == kMasterFileId) {
            // Selecting the master file clears the current elementary file, so READ BINARY and
            // UPDATE BINARY then answer 6986.
            session_.current_ef.reset();
            return Ok();
        }
        if (card_.files.find(id) == card_.files.end()) {
            return Status(sw::kFileNotFound);
        }
        // The selection lives in the session, so Reset and FORMAT clear it.
        session_.current_ef = id;
        return Ok();
    }

    // Returns null when nothing is selected, or when the selected id no longer names a file.
    ElementaryFile* CurrentFile() {
        if (!session_.current_ef) {
            return nullptr;
        }
        const auto it = card_.files.find(*session_.current_ef);
        return it == card_.files.end() ? nullptr : &it->second;
    }

    Response ReadBinary() {
        // The offset has 15 bits, taken from P1 and P2; a P1 with its top bit set is refused.
        if ((apdu_.p1 & 0x80) != 0) {
            return Status(sw::kWrongP1P2);
        }
        const auto le = LeOf(apdu_);
        if (!le) {
            return Status(sw::kWrongLength);
        }
        const ElementaryFile* file = CurrentFile();
        if (file == nullptr) {
            return Status(sw::kNoCurrentFile);
        }
        // Only a file whose seventh attribute byte is 0x11 needs the application PIN verified in
        // this session. Files with fewer attribute bytes have no read condition here.
        if (file->attributes.size() > kReadConditionIndex &&
            file->attributes[kReadConditionIndex] == kReadNeedsApplicationPin &&
            !session_.verified_pins.contains(kApplicationPin)) {
            return Status(sw::kSecurityNotSatisfied);
        }
        // For example, P1 01 and P2 20 give offset 0x120 = 288.
        const size_t offset = static_cast<size_t>(apdu_.p1) << 8 | apdu_.p2;
        // The offset may equal the file size or lie past the written data; in both cases there is
        // nothing left to read.
        if (offset > file->size) {
            return Status(sw::kOffsetOutsideFile);
        }
        const size_t left = file->data.size() > offset ? file->data.size() - offset : 0;
        size_t count = 0;
        if (*le == 0) {
            // "Up to 256": as much as is written, within the product's response buffer.
            count = std::min(left, kMaxResponseData);
        } else if (*le > left) {
            return WrongLe(left);
        } else if (*le > kMaxResponseData) {
            return Status(sw::kWrongLength);
        } else {
            count = *le;
        }
        // The offset may lie past the written data (up to the file's size): no iterator may be
        // formed there, so "nothing left" answers before one is.
        if (count == 0) {
            return Ok();
        }
        const auto begin = file->data.begin() + static_cast<std::ptrdiff_t>(offset);
        return Ok(Bytes(begin, begin + static_cast<std::ptrdiff_t>(count)));
    }

    Response UpdateBinary() {
        Bytes data;
        if (Secure(apdu_.cla)) {
            // A secure UPDATE is unwrapped under the issuing key before the other checks, so a bad
            // MAC is reported even without an earlier authentication.
            auto plain = Unwrap(card_.issuing_key);
            if (std::holds_alternative<uint16_t>(plain)) {
                return Status(std::get<uint16_t>(plain));
            }
            data = std::move(std::get<Bytes>(plain));
        } else {
            const auto raw = DataOf(apdu_);
            if (!raw) {
                return Status(sw::kWrongLength);
            }
            data = *raw;
        }
        // Both forms need the issuing key authenticated earlier in the session through EXTERNAL
        // AUTHENTICATE.
        if (!session_.issuing_key_authenticated) {
            return Status(sw::kSecurityNotSatisfied);
        }
        if ((apdu_.p1 & 0x80) != 0) {
            return Status(sw::kWrongP1P2);
        }
        // An empty update is refused instead of being treated as doing nothing.
        if (data.empty()) {
            return Status(sw::kWrongLength);
        }
        ElementaryFile* file = CurrentFile();
        if (file == nullptr) {
            return Status(sw::kNoCurrentFile);
        }
        const size_t offset = static_cast<size_t>(apdu_.p1) << 8 | apdu_.p2;
        if (offset > file->size) {
            return Status(sw::kOffsetOutsideFile);
        }
        // The write must fit the file's room: offset 250 with 10 bytes in a 256-byte file answers
        // 6A84.
        if (offset + data.size() > file->size) {
            return Status(sw::kNotEnoughMemory);
        }
        // The data grow only up to the last byte written, and any gap before the offset is filled
        // with zeros.
        if (file->data.size() < offset + data.size()) {
            file->data.resize(offset + data.size(), 0x00);
        }
        std::copy(data.begin(), data.end(),
                  file->data.begin() + static_cast<std::ptrdiff_t>(offset));
        return Ok();
    }

    Response CreateFile() {
        // The data are a 2-byte id, a type byte and a 2-byte size (big-endian), then any attribute
        // bytes; P2 is stored as create_p2.
        if (apdu_.p1 != 0x00) {
            return Status(sw::kWrongP1P2);
        }
        if (!IssuingOpen()) {
            return Status(sw::kConditionsNotSatisfied);
        }
        if (!session_.issuing_key_authenticated) {
            return Status(sw::kSecurityNotSatisfied);
        }
        const auto data = DataOf(apdu_);
        if (!data || data->size() < 5) {
            return Status(sw::kWrongLength);
        }
        const uint16_t id = static_cast<uint16_t>((*data)[0] << 8 | (*data)[1]);
        const uint8_t type = (*data)[2];
        const uint16_t size = static_cast<uint16_t>((*data)[3] << 8 | (*data)[4]);
        Bytes attributes(data->begin() + 5, data->end());
        // A file of size zero is refused as wrong data.
        if (size == 0) {
            return Status(sw::kWrongData);
        }
        // The master file is created this way first, and its size is the room that all elementary
        // files share.
        if (id == kMasterFileId) {
            if (card_.master_file) {
                return Status(sw::kFileExists);
            }
            card_.master_file = MasterFile{type, size, apdu_.p2, std::move(attributes)};
            return Ok();
        }
        if (!card_.master_file) {
            return Status(sw::kFileNotFound);
        }
        if (card_.files.contains(id)) {
            return Status(sw::kFileExists);
        }
        // The sum uses the declared sizes of existing files, not their written data. For example,
        // room 1000 with files of 600 and 300 leaves 100, so a new 200-byte file answers 6A84.
        const size_t used =
            std::accumulate(card_.files.begin(), card_.files.end(), size_t{0},
                            [](size_t sum, const auto& entry) { return sum + entry.second.size; });
        if (used + size > card_.master_file->size) {
            return Status(sw::kNotEnoughMemory);
        }
        card_.files.emplace(id, ElementaryFile{type, size, apdu_.p2, std::move(attributes), {}});
        return Ok();
    }

    // --- PINs --------------------------------------------------------------------------------

    Response Verify() {
        // P1 must be 0, and P2 must have its top bit set, with its low 7 bits naming the PIN.
        if (apdu_.p1 != 0x00 || (apdu_.p2 & 0x80) == 0) {
            return Status(sw::kWrongP1P2);
        }
        const uint8_t id = apdu_.p2 & 0x7F;
        const auto data = DataOf(apdu_);
        // The data are either absent, as a state query, or exactly the 8-byte PIN.
        if (!data || (data->size() != 0 && data->size() != 8)) {
            return Status(sw::kWrongLength);
        }
        auto it = card_.keys.find(id);
        if (it == card_.keys.end() || it->second.type != key_type::kPin) {
            return Status(sw::kDataNotFound);
        }
        KeyEntry& pin = it->second;
        if (data->empty()) {
            // No data: report the state without spending a try.
            if (pin.tries_left == 0) {
                return Status(sw::kBlocked);
            }
            return session_.verified_pins.contains(id) ? Ok() : TriesLeft(pin.tries_left);
        }
        if (pin.tries_left == 0) {
            return Status(sw::kBlocked);
        }
        // A wrong PIN spends a try and also withdraws any earlier verification of this PIN in the
        // session.
        if (!SameSecret(pin.value, *data)) {
            --pin.tries_left;
            session_.verified_pins.erase(id);
            return TriesLeft(pin.tries_left);
        }
        // A correct PIN restores the full count of tries.
        pin.tries_left = kMaxTries;
        session_.verified_pins.insert(id);
        return Ok();
    }

    Response Unlock() {
        // P1 names the PIN and P2 the unlock code, each with its top bit set. The data are the
        // 8-byte unlock code followed by the 8-byte new PIN.
        if ((apdu_.p1 & 0x80) == 0 || (apdu_.p2 & 0x80) == 0) {
            return Status(sw::kWrongP1P2);
        }
        const auto data = DataOf(apdu_);
        if (!data || data->size() != 16) {
            return Status(sw::kWrongLength);
        }
        const uint8_t pin_id = apdu_.p1 & 0x7F;
        const uint8_t code_id = apdu_.p2 & 0x7F;
        auto pin = card_.keys.find(pin_id);
        auto code = card_.keys.find(code_id);
        if (pin == card_.keys.end() || pin->second.type != key_type::kPin ||
            code == card_.keys.end() || code->second.type != key_type::kUnlockCode) {
            return Status(sw::kDataNotFound);
        }
        if (code->second.tries_left == 0) {
            return Status(sw::kBlocked);
        }
        // A wrong unlock code spends one of its own tries and leaves the PIN untouched.
        if (!SameSecret(code->second.value, std::span(*data).first(8))) {
            --code->second.tries_left;
            return TriesLeft(code->second.tries_left);
        }
        code->second.tries_left = kMaxTries;
        pin->second.value = First8(std::span(*data).subspan(8));
        pin->second.tries_left = kMaxTries;
        // The new PIN must be verified again, because the session forgets any earlier verification
        // of it.
        session_.verified_pins.erase(pin_id);
        return Ok();
    }

    Response ChangePin() {
        // A plain CHANGE PIN with CLA 00 or 80 is told secure messaging is required, and any other
        // plain CLA is unsupported. Only CLA 84 is accepted in the secure form.
        if (!Secure(apdu_.cla)) {
            return Require(0x00) || Require(0x80) ? Status(sw::kSecureMessagingRequired)
                                                  : Status(sw::kClaNotSupported);
        }
        if (!Require(0x84)) {
            return Status(sw::kClaNotSupported);
        }
        // The command is unwrapped under key 0x06 before P1, P2 and the length are checked, so a
        // bad MAC is reported ahead of a bad parameter.
        auto plain = Unwrap(PinChangeKey());
        if (std::holds_alternative<uint16_t>(plain)) {
            return Status(std::get<uint16_t>(plain));
        }
        const Bytes& data = std::get<Bytes>(plain);
        if (apdu_.p1 != 0x01 || (apdu_.p2 & 0x80) == 0) {
            return Status(sw::kWrongP1P2);
        }
        // The plain data are the old PIN (8 bytes) followed by the new PIN (8 bytes).
        if (data.size() != 16) {
            return Status(sw::kWrongLength);
        }
        const uint8_t id = apdu_.p2 & 0x7F;
        auto it = card_.keys.find(id);
        if (it == card_.keys.end() || it->second.type != key_type::kPin) {
            return Status(sw::kDataNotFound);
        }
        KeyEntry& pin = it->second;
        if (pin.tries_left == 0) {
            return Status(sw::kBlocked);
        }
        if (!SameSecret(pin.value, std::span(data).first(8))) {
            --pin.tries_left;
            session_.verified_pins.erase(id);
            return TriesLeft(pin.tries_left);
        }
        pin.value = First8(std::span(data).subspan(8));
        // Unlike Unlock, a successful change keeps the session's verification of the PIN.
        pin.tries_left = kMaxTries;
        return Ok();
    }

    // --- challenge and authentication --------------------------------------------------------

    Response GetChallenge() {
        if (!P1P2(0x00, 0x00)) {
            return Status(sw::kWrongP1P2);
        }
        const auto le = LeOf(apdu_);
        // Le must be from 1 to kMaxResponseData; here Le 0 is refused instead of meaning "as much
        // as there is".
        if (!le || *le == 0 || *le > kMaxResponseData) {
            return Status(sw::kWrongLength);
        }
        Bytes bytes(*le);
        random_.Fill(bytes);
        // Only a challenge of at least 8 bytes arms secure messaging and authentication, using its
        // first 8 bytes. A shorter one is returned but arms nothing. Transmit drops the armed
        // challenge at the next command, whatever that command is.
        if (bytes.size() >= 8) {
            session_.challenge = First8(bytes);
        }
        return Ok(std::move(bytes));
    }

    Response ExternalAuthenticate() {
        if (!P1P2(0x00, 0x00)) {
            return Status(sw::kWrongP1P2);
        }
        const auto data = DataOf(apdu_);
        if (!data || data->size() != 8) {
            return Status(sw::kWrongLength);
        }
        // The challenge must come from the GET CHALLENGE immediately before this command.
        if (!challenge_) {
            return Status(sw::kConditionsNotSatisfied);
        }
        if (!card_.issuing_key && !card_.authentication_key) {
            return Status(sw::kDataNotFound);
        }
        bool matched = false;
        // The cryptogram is the challenge DES-encrypted under a card key. It is tried against both
        // keys, so if the two keys are equal, both flags are set.
        if (card_.issuing_key &&
            SameSecret(crypto::DesEncrypt(*card_.issuing_key, *challenge_), *data)) {
            session_.issuing_key_authenticated = true;
            matched = true;
        }
        if (card_.authentication_key &&
            SameSecret(crypto::DesEncrypt(*card_.authentication_key, *challenge_), *data)) {
            session_.authentication_key_authenticated = true;
            matched = true;
        }
        return matched ? Ok() : Status(sw::kAuthenticationFailed);
    }

    // --- issuing -----------------------------------------------------------------------------

    Response KeyInstall() {
        // CLA 84 is the secure WRITE KEY, and its plain form (CLA 80 with P1 P2 00 01) is refused.
        // CLA 80 with P1 P2 01 00 installs the authentication key in plain.
        if (apdu_.cla == 0x84) {
            return WriteKey();
        }
        if (apdu_.cla != 0x80) {
            return Status(sw::kClaNotSupported);
        }
        if (P1P2(0x00, 0x01)) {
            return Status(sw::kSecureMessagingRequired);
        }
        if (!P1P2(0x01, 0x00)) {
            return Status(sw::kWrongP1P2);
        }
        // The authentication card key, in plain, under the master file.
        if (!IssuingOpen()) {
            return Status(sw::kConditionsNotSatisfied);
        }
        if (!session_.issuing_key_authenticated) {
            return Status(sw::kSecurityNotSatisfied);
        }
        const auto data = DataOf(apdu_);
        if (!data || data->size() != 8) {
            return Status(sw::kWrongLength);
        }
        if (!card_.master_file) {
            return Status(sw::kFileNotFound);
        }
        card_.authentication_key = First8(*data);
        // A new authentication key cancels any authentication made with the old one.
        session_.authentication_key_authenticated = false;
        return Ok();
    }

    Response WriteKey() {
        if (!P1P2(0x00, 0x01)) {
            return Status(sw::kWrongP1P2);
        }
        // WRITE KEY is wrapped under the issuing key, yet its access check is authentication with
        // the authentication key.
        auto plain = Unwrap(card_.issuing_key);
        if (std::holds_alternative<uint16_t>(plain)) {
            return Status(std::get<uint16_t>(plain));
        }
        const Bytes& data = std::get<Bytes>(plain);
        if (!IssuingOpen()) {
            return Status(sw::kConditionsNotSatisfied);
        }
        if (!session_.authentication_key_authenticated) {
            return Status(sw::kSecurityNotSatisfied);
        }
        // The plain data are the type, the id, 7 attribute bytes and the 8-byte value, 17 bytes in
        // all.
        if (data.size() != 17) {
            return Status(sw::kWrongLength);
        }
        KeyEntry key;
        key.type = data[0];
        const uint8_t id = data[1];
        std::copy_n(data.begin() + 2, key.attributes.size(), key.attributes.begin());
        key.value = First8(std::span(data).subspan(9));
        key.tries_left = kMaxTries;
        // Writing an existing id replaces that key with full tries, and the session forgets any
        // verification of it.
        card_.keys[id] = key;
        session_.verified_pins.erase(id);
        return Ok();
    }

    Response IssuingData() {
        if (P1P2(0x80, 0x40)) {
            return InstallIssuingKey();
        }
        if (P1P2(0x80, 0xF0)) {
            return Configure();
        }
        return Status(sw::kWrongP1P2);
    }

    Response InstallIssuingKey() {
        // The issuing key can be installed once, while issuing is open, with no authentication.
        // The data are the 8-byte key and one trailer byte, and the card moves to prepared.
        if (!IssuingOpen() || card_.issuing_key) {
            return Status(sw::kConditionsNotSatisfied);
        }
        const auto data = DataOf(apdu_);
        if (!data || data->size() != 9) {
            return Status(sw::kWrongLength);
        }
        card_.issuing_key = First8(*data);
        card_.issuing_key_trailer = (*data)[8];
        card_.issuing_state = issuing::kPrepared;
        return Ok();
    }

    Response Configure() {
        // Needs only open issuing, with no authentication; a blank card becomes configured, and
        // any other state stays as it is.
        if (!IssuingOpen()) {
            return Status(sw::kConditionsNotSatisfied);
        }
        const auto data = DataOf(apdu_);
        if (!data || data->empty()) {
            return Status(sw::kWrongLength);
        }
        card_.configuration = *data;
        if (card_.issuing_state == issuing::kBlank) {
            card_.issuing_state = issuing::kConfigured;
        }
        return Ok();
    }

    Response IssuingState() {
        if (!P1P2(0x00, 0x00)) {
            return Status(sw::kWrongP1P2);
        }
        const auto le = LeOf(apdu_);
        if (!le) {
            return Status(sw::kWrongLength);
        }
        // Sized up front: GCC 12 for 32-bit Windows takes an insert after a one-byte vector for an
        // out-of-bounds copy (-Warray-bounds) and fails the build.
        Bytes answer(1 + card_.serial.size());
        answer[0] = card_.issuing_state;
        std::copy(card_.serial.begin(), card_.serial.end(), answer.begin() + 1);
        // Le must be 0 or exactly 9, the state byte plus the 8-byte serial; for example, Le 5
        // answers 6C09.
        if (*le != 0 && *le != answer.size()) {
            return WrongLe(answer.size());
        }
        return Ok(std::move(answer));
    }

    Response Format() {
        // FORMAT takes only P1 P2 80 50 and exactly 3 data bytes.
        if (!P1P2(0x80, 0x50)) {
            return Status(sw::kWrongP1P2);
        }
        const auto data = DataOf(apdu_);
        if (!data || data->size() != 3) {
            return Status(sw::kWrongLength);
        }
        // A closed card needs a successful REISSUE earlier in the session. In the open states,
        // FORMAT asks for no authentication at all.
        if (card_.issuing_state == issuing::kClosed && !session_.reissue_granted) {
            return Status(sw::kSecurityNotSatisfied);
        }
        // Everything issued is wiped, but the issuing key and its trailer, the serial, the issuer
        // code and the card state stay. The card returns to prepared when it has an issuing key,
        // and to blank otherwise.
        card_.master_file.reset();
        card_.files.clear();
        card_.keys.clear();
        card_.authentication_key.reset();
        card_.key_pair.reset();
        card_.configuration.reset();
        card_.issuing_state = card_.issuing_key ? issuing::kPrepared : issuing::kBlank;
        // The session restarts as well, dropping all authentications and the reissue grant.
        session_ = Session{};
        return Ok();
    }

    Response CloseIssuing() {
        if (!P1P2(0x00, 0x00)) {
            return Status(sw::kWrongP1P2);
        }
        if (!IssuingOpen()) {
            return Status(sw::kConditionsNotSatisfied);
        }
        if (!session_.issuing_key_authenticated) {
            return Status(sw::kSecurityNotSatisfied);
        }
        // Once closed, issuing reopens only through REISSUE followed by FORMAT in the same
        // session.
        card_.issuing_state = issuing::kClosed;
        return Ok();
    }

    Response Reissue() {
        if (!Secure(apdu_.cla)) {
            // A plain CLA 00 is told secure messaging is required. The secure form must use CLA 04
            // with P1 P2 00 84.
            return Require(0x00) ? Status(sw::kSecureMessagingRequired)
                                 : Status(sw::kClaNotSupported);
        }
        if (!Require(0x04)) {
            return Status(sw::kClaNotSupported);
        }
        if (!P1P2(0x00, 0x84)) {
            return Status(sw::kWrongP1P2);
        }
        // The command is unwrapped under key 0x06, and the plain data must be the issuer code, 8
        // bytes.
        auto plain = Unwrap(PinChangeKey());
        if (std::holds_alternative<uint16_t>(plain)) {
            return Status(std::get<uint16_t>(plain));
        }
        const Bytes& data = std::get<Bytes>(plain);
        if (!session_.authentication_key_authenticated) {
            return Status(sw::kSecurityNotSatisfied);
        }
        if (data.size() != card_.issuer_code.size()) {
            return Status(sw::kWrongLength);
        }
        if (card_.issuer_code_tries_left == 0) {
            return Status(sw::kBlocked);
        }
        // A wrong issuer code spends one of the card's issuer code tries, which are kept in the
        // image and so survive a reset.
        if (!SameSecret(card_.issuer_code, data)) {
            --card_.issuer_code_tries_left;
            return TriesLeft(card_.issuer_code_tries_left);
        }
        card_.issuer_code_tries_left = kMaxTries;
        session_.reissue_granted = true;
        return Ok();
    }

    // --- RSA ---------------------------------------------------------------------------------

    Response GenerateKeyPair() {
        // Generation needs open issuing and an authenticated issuing key. A failed generation
        // answers 6F00 and keeps any earlier key pair.
        if (!P1P2(0x62, 0x63)) {
            return Status(sw::kWrongP1P2);
        }
        if (!IssuingOpen()) {
            return Status(sw::kConditionsNotSatisfied);
        }
        if (!session_.issuing_key_authenticated) {
            return Status(sw::kSecurityNotSatisfied);
        }
        auto pair = crypto::GenerateRsaKey();
        if (!pair) {
            return Status(sw::kNoPreciseDiagnosis);
        }
        card_.key_pair = std::move(*pair);
        return Ok();
    }

    Response ReadPublicKey() {
        if (!P1P2(0x62, 0x00)) {
            return Status(sw::kWrongP1P2);
        }
        const auto le = LeOf(apdu_);
        if (!le) {
            return Status(sw::kWrongLength);
        }
        if (!card_.key_pair) {
            return Status(sw::kDataNotFound);
        }
        // Modulus, then the exponent as 4 bytes, each least significant byte first.
        Bytes answer = Reversed(card_.key_pair->modulus);
        Bytes exponent(4, 0);
        const Bytes& e = card_.key_pair->public_exponent;
        // The exponent is right-aligned in 4 bytes, and only its low 4 bytes are kept if it is
        // longer. For example, 01 00 01 becomes 00 01 00 01, which is sent as 01 00 01 00.
        std::copy(e.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(e.size(), 4)), e.end(),
                  exponent.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(e.size(), 4)));
        const Bytes reversed_exponent = Reversed(exponent);
        answer.insert(answer.end(), reversed_exponent.begin(), reversed_exponent.end());
        // Le must be 0 or the full length, which is the modulus plus 4.
        if (*le != 0 && *le != answer.size()) {
            return WrongLe(answer.size());
        }
        return Ok(std::move(answer));
    }

    Response Sign() {
        if (!P1P2(0x83, 0x00)) {
            return Status(sw::kWrongP1P2);
        }
        // SIGN needs the user PIN (0x02) verified in this session, whereas DECRYPT needs the
        // application PIN (0x0A).
        if (!session_.verified_pins.contains(kUserPin)) {
            return Status(sw::kSecurityNotSatisfied);
        }
        const auto data = DataOf(apdu_);
        if (!data || data->size() != 20) {
            return Status(sw::kWrongLength);
        }
        if (!card_.key_pair) {
            return Status(sw::kDataNotFound);
        }
        // PKCS #1 v1.5 block type 1 over the SHA-1 DigestInfo of the big-endian digest.
        Bytes block(kModulusBytes, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        const size_t info = sizeof kSha1DigestInfo + 20;
        block[kModulusBytes - info - 1] = 0x00;
        std::copy(std::begin(kSha1DigestInfo), std::end(kSha1DigestInfo),
                  block.end() - static_cast<std::ptrdiff_t>(info));
        // The host sends the digest least significant byte first, so it is reversed before going
        // into the block, and the signature is reversed back.
        const Bytes digest = Reversed(*data);
        std::copy(digest.begin(), digest.end(), block.end() - 20);
        const Bytes signature =
            crypto::ModPow(block, card_.key_pair->private_exponent, card_.key_pair->modulus);
        return Ok(Reversed(signature));
    }

    Response Decrypt() {
        if (!P1P2(0x84, 0x00)) {
            return Status(sw::kWrongP1P2);
        }
        if (!session_.verified_pins.contains(kApplicationPin)) {
            return Status(sw::kSecurityNotSatisfied);
        }
        const auto data = DataOf(apdu_);
        if (!data || data->size() != kModulusBytes) {
            return Status(sw::kWrongLength);
        }
        if (!card_.key_pair) {
            return Status(sw::kDataNotFound);
        }
        const Bytes ciphertext = Reversed(*data);
        // A ciphertext not smaller than the modulus is refused as wrong data before any
        // exponentiation.
        if (crypto::CompareMagnitude(ciphertext, card_.key_pair->modulus) >= 0) {
            return Status(sw::kWrongData);
        }
        const Bytes block =
            crypto::ModPow(ciphertext, card_.key_pair->private_exponent, card_.key_pair->modulus);
        // The whole decrypted block is returned, reversed, with no padding removed.
        return Ok(Reversed(block));
    }

    CardImage& card_;
    Session& session_;
    RandomSource& random_;
    const Apdu& apdu_;
    // The challenge taken out of the session for this one command.
    const std::optional<Key8> challenge_;
};

}  // namespace

Bytes ResetData(const CardImage& image) {
    // States 1 to 4 replace the whole reset data with a 5-byte form that carries no serial.
    if (image.card_state >= 1 && image.card_state <= 4) {
        // T0 0x61: TB1 and TC1 follow, then one historical byte carrying the state.
        return {0x3B, 0x61, 0x00, 0x00, image.card_state};
    }
    // The product reads the kind from byte 1 and derives the card keys from bytes 4..11, and
    // PC/SC services parse the same bytes as an ISO/IEC 7816-3 answer to reset.
    if (image.kind == CardKind::kUsbToken) {
        // T0 0x70 announces TA1 (0x11: default clock and bit rate), TB1 and TC1 and no
        // historical bytes, so a well-formed ATR would end after TC1 with a single
        // card-specific byte.  TC1 (extra guard time, meaningless over USB) carries serial byte
        // 0 and the other seven follow as surplus bytes: bytes 4..11 are the whole serial.
        Bytes atr = {0x3B, 0x70, 0x11, 0x00};
        atr.insert(atr.end(), image.serial.begin(), image.serial.end());
        return atr;
    }
    // T0 0xE8: TB1 00, TC1 00, TD1 00 (T=0, nothing follows), then the serial as the eight
    // historical bytes.  Bytes 4..11 are TD1 and the first seven serial bytes.
    Bytes atr = {0x3B, 0xE8, 0x00, 0x00, 0x00};
    atr.insert(atr.end(), image.serial.begin(), image.serial.end());
    return atr;
}

// When no random source is given, the system one is used. The save function may be empty, and then
// changes stay in memory.
CardOs::CardOs(CardImage image, std::shared_ptr<RandomSource> random, SaveFunction save)
    : image_(std::move(image)), random_(std::move(random)), save_(std::move(save)) {
    if (!random_) {
        random_ = MakeSystemRandom();
    }
}

// Reset forgets the whole session (verified PINs, selection, authentications, the reissue grant
// and any challenge) but keeps the image.
Bytes CardOs::Reset() {
    session_ = Session{};
    return ResetData(image_);
}

Response CardOs::Transmit(std::span<const uint8_t> command) {
    // The challenge is good for the one command that follows it, whatever that command is.
    const std::optional<Key8> challenge = std::exchange(session_.challenge, std::nullopt);
    // The challenge was already taken, so even a command that fails to parse uses it up.
    const auto apdu = Parse(command);
    if (!apdu) {
        return Status(sw::kWrongLength);
    }
    // The command runs on copies, so a throw, an oversized response or a failed save leaves both
    // the stored image and the session as they were.
    CardImage card = image_;
    Session session = session_;
    Response response;
    try {
        response = Command(card, session, *random_, *apdu, challenge).Run();
    } catch (const std::exception&) {
        // Any exception from a handler or from the crypto routines answers 6F00, and nothing is
        // kept.
        return Status(sw::kNoPreciseDiagnosis);
    }
    // A response larger than the response buffer is refused, and neither the image changes nor the
    // session changes are kept.
    if (response.data.size() > kMaxResponseData) {
        return Status(sw::kNoPreciseDiagnosis);
    }
    // Only a changed image is saved. SELECT and GET CHALLENGE change only the session, so they
    // never trigger a save.
    if (card != image_) {
        try {
            // With no save function, the change is kept in memory only.
            if (save_) {
                save_(card);
            }
        } catch (const std::exception&) {
            // Nothing of the command takes effect when the card could not keep it.
            return Status(sw::kMemoryFailure);
        }
        image_ = std::move(card);
    }
    // The session copy is kept whatever status the command answered, so a new challenge or a
    // withdrawn verification holds even after an error status.
    session_ = std::move(session);
    return response;
}

}  // namespace tessera::card
