/*
 * Turns a card image into card file bytes and back, and takes the per-card lock that keeps two
 * processes off one card. A card file is one header line, holding the magic, the format version
 * and the SHA-256 of the rest, followed by the image as indented JSON. EncodeCardFile and
 * DecodeCardFile are counterparts, and FromJson checks each field's presence, type and range so
 * that a decoded image holds together. LoadCardFile adds reading from disk and puts the path in
 * front of errors, and SaveCardFile writes through the platform's atomic write. HoldCard locks a
 * sibling ".lock" file and clears stale temporaries once the lock is held.
 */
#include "tessera/card/card_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string_view>

#include "tessera/card/crypto.h"
#include "tessera/card/platform.h"

namespace tessera::card {
namespace {

using nlohmann::json;

// The header is this magic (trailing space included), the decimal kCardFileVersion, the digest
// tag, the hex digest and a newline.
constexpr std::string_view kMagic = "TESSERA-CARD ";
constexpr std::string_view kDigestTag = " SHA256=";

// A card file whose content does not hold together.
[[noreturn]] void Fail(const std::string& reason,
                       CardFileProblem problem = CardFileProblem::kDamaged) {
    // Every decode failure ends here. The default kDamaged marks a file that has the card file
    // form but wrong content; callers pass kNotACardFile for a foreign or unsupported file.
    throw CardFileError(reason, problem);
}

std::string Hex(std::span<const uint8_t> bytes) {
    return ToHex(bytes);
}

// An optional 8-byte key is written as a hex string or as JSON null, which is the pair of forms
// OptionalFixedHex reads back.
template <size_t N>
json OptionalKey(const std::optional<std::array<uint8_t, N>>& key) {
    return key ? json(Hex(*key)) : json(nullptr);
}

// --- reading, with every field checked ---------------------------------------------------------

const json& Field(const json& object, const char* name) {
    // A missing field makes the file damaged. Every field is required; absent optional values are
    // written as an explicit null, never left out.
    const auto it = object.find(name);
    if (it == object.end()) {
        Fail(std::string("missing field \"") + name + "\"");
    }
    return *it;
}

unsigned Number(const json& object, const char* name, unsigned max) {
    const json& value = Field(object, name);
    // Only non-negative integers pass: is_number_unsigned rejects negatives, fractions and
    // strings, and max caps the value. The callers' casts to uint8_t or uint16_t therefore cannot
    // truncate. For example, card_state 5 fails against max 4.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > max) {
        Fail(std::string("field \"") + name + "\" is not a number from 0 to " +
             std::to_string(max));
    }
    return static_cast<unsigned>(value.get<uint64_t>());
}

// Decodes a hex string of min_size to max_size bytes. Any string containing a space is rejected,
// whatever FromHex makes of it, so only the compact form ToHex writes is read.
Bytes HexField(const json& object, const char* name, size_t min_size, size_t max_size) {
    const json& value = Field(object, name);
    if (!value.is_string()) {
        Fail(std::string("field \"") + name + "\" is not a hex string");
    }
    auto bytes = FromHex(value.get<std::string>());
    if (!bytes || value.get<std::string>().find(' ') != std::string::npos) {
        Fail(std::string("field \"") + name + "\" is not a hex string");
    }
    // The bounds apply to the decoded bytes. For a file's "data" the maximum is that file's size,
    // so stored data never exceed the file's room.
    if (bytes->size() < min_size || bytes->size() > max_size) {
        Fail(std::string("field \"") + name + "\" has a wrong length");
    }
    return *bytes;
}

template <size_t N>
std::array<uint8_t, N> FixedHex(const json& object, const char* name) {
    // Exactly N bytes pass HexField here, so the copy fills the whole array.
    const Bytes bytes = HexField(object, name, N, N);
    std::array<uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> OptionalFixedHex(const json& object, const char* name) {
    // Only null means absent. Anything else must be a valid N-byte hex string, so an empty string
    // is an error, not a missing key.
    if (Field(object, name).is_null()) {
        return std::nullopt;
    }
    return FixedHex<N>(object, name);
}

const json& ObjectField(const json& object, const char* name) {
    const json& value = Field(object, name);
    if (!value.is_object()) {
        Fail(std::string("field \"") + name + "\" is not an object");
    }
    return value;
}

const json& ArrayField(const json& object, const char* name) {
    const json& value = Field(object, name);
    if (!value.is_array()) {
        Fail(std::string("field \"") + name + "\" is not a list");
    }
    return value;
}

// Fields are looked up by name, so their order in the JSON does not matter, and any extra fields
// are ignored.
CardImage FromJson(const json& root) {
    if (!root.is_object()) {
        Fail("the card is not a JSON object");
    }
    CardImage image;
    const json& kind = Field(root, "kind");
    // A kind that is not one of these two strings, including a non-string value, fails.
    if (kind == "reader") {
        image.kind = CardKind::kReaderCard;
    } else if (kind == "token") {
        image.kind = CardKind::kUsbToken;
    } else {
        Fail("field \"kind\" is neither \"reader\" nor \"token\"");
    }
    image.serial = FixedHex<8>(root, "serial");
    image.card_state = static_cast<uint8_t>(Number(root, "card_state", 4));
    // The issuing state takes any byte value; unknown states are kept, not rejected.
    image.issuing_state = static_cast<uint8_t>(Number(root, "issuing_state", 255));
    image.issuer_code = FixedHex<8>(root, "issuer_code");
    // Tries counters are capped at kMaxTries, the count the card OS restores after a correct
    // secret.
    image.issuer_code_tries_left =
        static_cast<uint8_t>(Number(root, "issuer_code_tries_left", kMaxTries));
    image.issuing_key = OptionalFixedHex<8>(root, "issuing_key");
    image.issuing_key_trailer = static_cast<uint8_t>(Number(root, "issuing_key_trailer", 255));
    image.authentication_key = OptionalFixedHex<8>(root, "authentication_key");
    // The configuration is either null or 0 to 255 bytes of hex.
    if (!Field(root, "configuration").is_null()) {
        image.configuration = HexField(root, "configuration", 0, 255);
    }

    if (!Field(root, "master_file").is_null()) {
        const json& mf = ObjectField(root, "master_file");
        MasterFile master;
        master.type = static_cast<uint8_t>(Number(mf, "type", 255));
        master.size = static_cast<uint16_t>(Number(mf, "size", 0xFFFF));
        master.create_p2 = static_cast<uint8_t>(Number(mf, "create_p2", 255));
        master.attributes = HexField(mf, "attributes", 0, 255);
        image.master_file = master;
    }

    for (const json& entry : ArrayField(root, "files")) {
        if (!entry.is_object()) {
            Fail("a file entry is not an object");
        }
        const auto id_bytes = FixedHex<2>(entry, "id");
        // The two id bytes form a big-endian file id, the same order ToJson writes them in.
        const uint16_t id = static_cast<uint16_t>(id_bytes[0] << 8 | id_bytes[1]);
        ElementaryFile file;
        file.type = static_cast<uint8_t>(Number(entry, "type", 255));
        file.size = static_cast<uint16_t>(Number(entry, "size", 0xFFFF));
        file.create_p2 = static_cast<uint8_t>(Number(entry, "create_p2", 255));
        file.attributes = HexField(entry, "attributes", 0, 255);
        // The data are parsed after the size, so their limit is this file's own size.
        file.data = HexField(entry, "data", 0, file.size);
        // An elementary file needs a master file, and the master file's id may not appear among
        // the files. Select and CreateFile both handle kMasterFileId separately from the files
        // map.
        if (!image.master_file || id == kMasterFileId) {
            Fail("file " + Hex(id_bytes) + " has no master file to live in");
        }
        // emplace keeps the first entry when an id repeats, so a duplicate is reported rather than
        // silently dropped.
        if (!image.files.emplace(id, std::move(file)).second) {
            Fail("file " + Hex(id_bytes) + " appears twice");
        }
    }

    for (const json& entry : ArrayField(root, "keys")) {
        if (!entry.is_object()) {
            Fail("a key entry is not an object");
        }
        // A key id is one hex byte; every key has exactly 7 attribute bytes and an 8-byte value.
        const uint8_t id = FixedHex<1>(entry, "id")[0];
        KeyEntry key;
        key.type = static_cast<uint8_t>(Number(entry, "type", 255));
        key.attributes = FixedHex<7>(entry, "attributes");
        key.value = FixedHex<8>(entry, "value");
        key.tries_left = static_cast<uint8_t>(Number(entry, "tries_left", kMaxTries));
        if (!image.keys.emplace(id, key).second) {
            Fail("key " + ToHex(std::span<const uint8_t>(&id, 1)) + " appears twice");
        }
    }

    if (!Field(root, "key_pair").is_null()) {
        const json& pair = ObjectField(root, "key_pair");
        RsaKeyPair key;
        // The modulus must be exactly kModulusBytes long with its top bit set, which makes it a
        // full-length number. The exponents are only bounded in length.
        key.modulus = HexField(pair, "modulus", kModulusBytes, kModulusBytes);
        key.public_exponent = HexField(pair, "public_exponent", 1, 8);
        key.private_exponent = HexField(pair, "private_exponent", 1, kModulusBytes);
        if ((key.modulus[0] & 0x80) == 0) {
            Fail("the key pair's modulus is not 1024 bits long");
        }
        image.key_pair = std::move(key);
    }
    return image;
}

// Mirror of FromJson: each field is written, with absent optional values as null, so that Field
// finds every one on reading.
json ToJson(const CardImage& image) {
    json root;
    root["kind"] = image.kind == CardKind::kUsbToken ? "token" : "reader";
    root["serial"] = Hex(image.serial);
    root["card_state"] = image.card_state;
    root["issuing_state"] = image.issuing_state;
    root["issuer_code"] = Hex(image.issuer_code);
    root["issuer_code_tries_left"] = image.issuer_code_tries_left;
    root["issuing_key"] = OptionalKey(image.issuing_key);
    root["issuing_key_trailer"] = image.issuing_key_trailer;
    root["authentication_key"] = OptionalKey(image.authentication_key);
    root["configuration"] = image.configuration ? json(Hex(*image.configuration)) : json(nullptr);
    if (image.master_file) {
        root["master_file"] = {{"type", image.master_file->type},
                               {"size", image.master_file->size},
                               {"create_p2", image.master_file->create_p2},
                               {"attributes", Hex(image.master_file->attributes)}};
    } else {
        root["master_file"] = nullptr;
    }
    // Files and keys are written as lists even when empty, because ArrayField requires a list.
    root["files"] = json::array();
    for (const auto& [id, file] : image.files) {
        const uint8_t id_bytes[2] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
        root["files"].push_back({{"id", Hex(id_bytes)},
                                 {"type", file.type},
                                 {"size", file.size},
                                 {"create_p2", file.create_p2},
                                 {"attributes", Hex(file.attributes)},
                                 {"data", Hex(file.data)}});
    }
    root["keys"] = json::array();
    for (const auto& [id, key] : image.keys) {
        root["keys"].push_back({{"id", ToHex(std::span<const uint8_t>(&id, 1))},
                                {"type", key.type},
                                {"attributes", Hex(key.attributes)},
                                {"value", Hex(key.value)},
                                {"tries_left", key.tries_left}});
    }
    if (image.key_pair) {
        root["key_pair"] = {{"modulus", Hex(image.key_pair->modulus)},
                            {"public_exponent", Hex(image.key_pair->public_exponent)},
                            {"private_exponent", Hex(image.key_pair->private_exponent)}};
    } else {
        root["key_pair"] = nullptr;
    }
    return root;
}

}  // namespace

Bytes EncodeCardFile(const CardImage& image) {
    // The digest covers the body exactly as written, final newline included, so a change to any
    // byte of the body fails on decoding.
    const std::string body = ToJson(image).dump(2) + "\n";
    const auto digest = crypto::Sha256(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    const std::string header = std::string(kMagic) + std::to_string(kCardFileVersion) +
                               std::string(kDigestTag) + Hex(digest) + "\n";
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

CardImage DecodeCardFile(std::span<const uint8_t> content) {
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    // Only the first line is the header. Content without the magic or without any newline is
    // reported as not a card file at all (kNotACardFile), not as damaged.
    const auto newline = text.find('\n');
    if (text.substr(0, kMagic.size()) != kMagic || newline == std::string_view::npos) {
        Fail("not a virtual card file", CardFileProblem::kNotACardFile);
    }
    const std::string_view header = text.substr(0, newline);
    const auto tag = header.find(kDigestTag);
    if (tag == std::string_view::npos) {
        Fail("damaged header line");
    }
    // The version is the text between the magic and the tag, compared as a string with the decimal
    // version. A zero-padded or spaced version is therefore refused as unsupported.
    const std::string_view version = header.substr(kMagic.size(), tag - kMagic.size());
    if (version != std::to_string(kCardFileVersion)) {
        Fail("card file version " + std::string(version) + " is not supported (this build reads " +
                 std::to_string(kCardFileVersion) + ")",
             CardFileProblem::kNotACardFile);
    }
    // A stored digest that is not hex, or has the wrong length, fails like a mismatch.
    const auto stored = FromHex(header.substr(tag + kDigestTag.size()));
    const std::string_view body = text.substr(newline + 1);
    const auto digest = crypto::Sha256(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!stored || stored->size() != digest.size() ||
        !std::equal(digest.begin(), digest.end(), stored->begin())) {
        Fail("checksum mismatch: the card file is truncated or damaged");
    }
    json root;
    // Both JSON parse errors and JSON type errors raised inside FromJson are turned into
    // CardFileError, so callers handle one exception type.
    try {
        root = json::parse(body);
    } catch (const json::exception& e) {
        Fail(std::string("the card data are not valid JSON: ") + e.what());
    }
    try {
        return FromJson(root);
    } catch (const json::exception& e) {
        // Fail never returns, so no return is needed after this catch.
        Fail(std::string("the card data are malformed: ") + e.what());
    }
}

CardImage LoadCardFile(const std::string& path) {
    // The read is capped at kMaxCardFileSize, so an oversized file is refused before any decoding.
    const auto read = platform::ReadWholeFile(path, kMaxCardFileSize);
    switch (read.status) {
        case platform::ReadStatus::kOk:
            break;
        case platform::ReadStatus::kNotFound:
            throw CardFileError(path + ": no such card file", CardFileProblem::kMissing);
        case platform::ReadStatus::kTooLarge:
            throw CardFileError(path + ": too large to be a card file",
                                CardFileProblem::kNotACardFile);
        case platform::ReadStatus::kError:
            // The platform's error text is passed through as the message, marked unreadable.
            throw CardFileError(read.error, CardFileProblem::kUnreadable);
    }
    try {
        return DecodeCardFile(read.data);
    } catch (const CardFileError& e) {
        // Decode errors get the path in front and keep their problem kind, so callers can still
        // tell a missing file from a damaged one.
        throw CardFileError(path + ": " + e.what(), e.problem());
    }
}

namespace {

// The hold is just the owned lock: destroying the returned CardHold releases it.
class LockedCard final : public CardHold {
  public:
    explicit LockedCard(std::unique_ptr<platform::FileLock> lock) : lock_(std::move(lock)) {}

  private:
    std::unique_ptr<platform::FileLock> lock_;
};

}  // namespace

// The lock is taken on "<path>.lock" beside the card file, with wait_ms passed through to
// LockFile. A busy lock becomes CardBusyError, which CardCommandExitStatus maps to 1; any other
// lock failure becomes CardFileError.
std::unique_ptr<CardHold> HoldCard(const std::string& path, int wait_ms) {
    auto taken = platform::LockFile(path + ".lock", wait_ms);
    switch (taken.status) {
        case platform::LockStatus::kLocked:
            break;
        case platform::LockStatus::kBusy:
            throw CardBusyError(path + ": card busy (another process is using it)");
        case platform::LockStatus::kError:
            throw CardFileError(taken.error);
    }
    // Runs only once the lock is held, so no other process taking the same lock is in the middle
    // of a save.
    platform::RemoveStaleTemporaries(path);
    return std::make_unique<LockedCard>(std::move(taken.lock));
}

void SaveCardFile(const std::string& path, const CardImage& image) {
    try {
        // Platform failures while writing become CardFileError carrying the platform message.
        platform::WriteFileAtomically(path, EncodeCardFile(image));
    } catch (const platform::PlatformError& e) {
        throw CardFileError(e.what());
    }
}

}  // namespace tessera::card
