/*
 * Builds new card images from command-line options, writes them out as card files, prints a card
 * image as a readable report, and maps card errors to process exit codes. MakeNewCard checks the
 * options and fills a CardImage, drawing the serial from the random source when none is given.
 * CreateCardFile refuses an existing path unless overwrite is set, creates the parent folder and
 * hands the image to SaveCardFile. DescribeCard reads only the image and the reset data derived
 * from it, so it can report on any loaded card.
 */
#include "tessera/card/card_commands.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tessera/card/card_file.h"
#include "tessera/card/card_os.h"
#include "tessera/card/platform.h"

namespace tessera::card {
namespace {

// One byte as hex, through the span form of ToHex; the report uses it for file types, key ids and
// key types.
std::string Hex2(uint8_t b) {
    return ToHex(std::span<const uint8_t>(&b, 1));
}

// A 16-bit value as hex, high byte first, so file id 0x3F01 is encoded from the two bytes 3F and
// 01.
std::string Hex4(uint16_t v) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return ToHex(bytes);
}

// The card file accepts any issuing state from 0 to 255, so values without a case here get the
// fallback text instead of an error.
std::string IssuingStateName(uint8_t state) {
    switch (state) {
        case issuing::kBlank:
            return "blank";
        case issuing::kConfigured:
            return "configured, no issuing card key";
        case issuing::kPrepared:
            return "issuing card key installed, being issued";
        case issuing::kClosed:
            return "issued and closed";
        case issuing::kTerminated:
            return "terminated";
        default:
            return "no defined meaning";
    }
}

// A PIN is named by the ids the card OS checks (0x0A for DECRYPT and protected reads, 0x02 for
// SIGN). An unlock code is named by its type alone. Any other type is named by id 0x06, the key
// that CHANGE PIN and REISSUE are wrapped under, or else by a generic name.
std::string KeyRole(uint8_t id, const KeyEntry& key) {
    if (key.type == key_type::kPin) {
        if (id == 0x0A) {
            return "application PIN";
        }
        if (id == 0x02) {
            return "user PIN";
        }
        return "PIN";
    }
    if (key.type == key_type::kUnlockCode) {
        return "unlock code";
    }
    if (id == 0x06) {
        return "PIN-change card key";
    }
    return "key";
}

}  // namespace

CardImage MakeNewCard(const NewCardOptions& options, RandomSource& random) {
    // The issuer code is copied byte for byte into the fixed 8-byte field, so it must be exactly 8
    // characters, each printable ASCII from 0x20 to 0x7E.
    if (options.issuer_code.size() != 8) {
        throw std::invalid_argument("the issuer code must have exactly 8 characters");
    }
    for (char c : options.issuer_code) {
        if (c < 0x20 || c > 0x7E) {
            throw std::invalid_argument("the issuer code must be printable ASCII");
        }
    }
    // Card states 1 to 4 replace the reset data (see ResetData), and 0 is the normal state. The
    // card file reader also caps card_state at 4, so a larger value could not be read back.
    if (options.card_state > 4) {
        throw std::invalid_argument("the card state must be 0 to 4");
    }
    CardImage image;
    image.kind = options.kind;
    // A given serial is used as is; otherwise all of its bytes come from the random source.
    if (options.serial) {
        image.serial = *options.serial;
    } else {
        random.Fill(image.serial);
    }
    std::copy(options.issuer_code.begin(), options.issuer_code.end(), image.issuer_code.begin());
    image.card_state = options.card_state;
    // The issuing state is taken without a range check; the report names unknown values as having
    // no defined meaning.
    image.issuing_state = options.issuing_state;
    return image;
}

void CreateCardFile(const std::string& path, const CardImage& image, bool overwrite) {
    // Without overwrite, an existing path is refused before any folder is created or anything is
    // written.
    if (!overwrite && platform::FileExists(path)) {
        throw CardFileError(path +
                            ": already exists (a card file is a card; use --force to "
                            "replace it)");
    }
    // A first card goes into a folder that may not exist yet (the default card folder of a
    // fresh account, say).
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, meaning the current folder, so nothing needs creating.
    // create_directories reports no error when the folder already exists.
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) {
            throw CardFileError(path + ": cannot create its folder (" + error.message() + ")");
        }
    }
    SaveCardFile(path, image);
}

std::string DescribeCard(const CardImage& image) {
    std::ostringstream out;
    // The reset data are computed from the image, so the report shows what a reader receives on
    // power-on or reset.
    const Bytes atr = ResetData(image);
    out << "kind:            "
        << (image.kind == CardKind::kUsbToken ? "USB token (kind 200)" : "reader card (kind 100)")
        << "\n";
    out << "serial:          " << ToHex(image.serial) << "\n";
    out << "reset data:      " << ToHex(atr) << "\n";
    out << "card state:      " << static_cast<int>(image.card_state)
        << (image.card_state == 0 ? " (normal)" : " (reported in the reset data)") << "\n";
    out << "issuing state:   " << static_cast<int>(image.issuing_state) << " ("
        << IssuingStateName(image.issuing_state) << ")\n";
    // Only the tries counter is printed; the issuer code itself never appears in the report.
    out << "issuer code:     set, " << static_cast<int>(image.issuer_code_tries_left)
        << " tries left\n";
    out << "issuing key:     " << (image.issuing_key ? "installed" : "not installed") << "\n";
    out << "auth. key:       " << (image.authentication_key ? "installed" : "not installed")
        << "\n";
    out << "key pair:        "
        << (image.key_pair ? "RSA 1024, public exponent " + ToHex(image.key_pair->public_exponent)
                           : std::string("none"))
        << "\n";
    if (image.master_file) {
        out << "master file 3F00: room " << image.master_file->size << " bytes\n";
    } else {
        out << "master file 3F00: none\n";
    }
    // The written size can be below the file's size, because UPDATE BINARY grows the data only up
    // to the highest byte written.
    for (const auto& [id, file] : image.files) {
        out << "  file " << Hex4(id) << "  type " << Hex2(file.type) << "  size " << file.size
            << "  written " << file.data.size() << "\n";
    }
    if (image.keys.empty()) {
        out << "keys:            none\n";
    } else {
        out << "keys:\n";
    }
    for (const auto& [id, key] : image.keys) {
        out << "  key " << Hex2(id) << "  type " << Hex2(key.type) << "  " << KeyRole(id, key);
        // Only PINs and unlock codes have tries counters that the card OS spends, so other keys
        // show none.
        if (key.type == key_type::kPin || key.type == key_type::kUnlockCode) {
            out << ", " << static_cast<int>(key.tries_left) << " tries left";
            if (key.tries_left == 0) {
                out << " (blocked)";
            }
        }
        out << "\n";
    }
    return out.str();
}

// Usage and card file errors give 2; a busy card and every other exception give 1. The busy check
// comes first, so a CardBusyError gives 1 whatever else its type derives from.
int CardCommandExitStatus(const std::exception& error) {
    if (dynamic_cast<const CardBusyError*>(&error) != nullptr) {
        return 1;
    }
    if (dynamic_cast<const CardUsageError*>(&error) != nullptr ||
        dynamic_cast<const CardFileError*>(&error) != nullptr) {
        return 2;
    }
    return 1;
}

}  // namespace tessera::card
