/*
 * Collects the per-run helpers that commands share: the chosen edition and library, how to name
 * and suggest commands for the reader or port in use, and how to turn the reader library's last
 * reason and the card's last status into hints for the user. Session opens the reader with
 * InitEnv1 followed by Reset1 and releases it with ClearEnv1, keeping handle_ at 0 whenever
 * nothing is open so that Close and the destructor never release twice. The free functions read
 * the card's certificate and move its public key between the edition's form and an RSA key. Other
 * free functions write bytes out in hex or binary and make certificate fields readable.
 */
#include "context.h"

#include <algorithm>
#include <iostream>

#include "Tessera_Results.h"
#include "platform.h"
#include "reader_access.h"
#include "tessera/card/platform.h"
#include "tessera/reader_extras.h"

namespace tessera::tool {

Edition Context::edition() const {
    // Any edition string other than "token", including a misspelt one, selects the issuing
    // edition.
    return options.edition == "token" ? Edition::kToken : Edition::kIssuing;
}

const Product& Context::product() {
    return LoadProduct({edition(), options.library});
}

void Context::RequireEdition(Edition needed, const std::string& what) const {
    if (edition() != needed) {
        throw UsageError(what + " needs the " + EditionName(needed) + " edition (--edition " +
                         EditionName(needed) + ")");
    }
}

std::string Context::CardDirectory() const {
    // A set but empty TESSERA_CARD_DIR counts as unset, so the platform default is used.
    if (auto dir = platform::GetEnv("TESSERA_CARD_DIR"); dir && !dir->empty()) {
        return *dir;
    }
    return card::platform::DefaultCardDirectory();
}

namespace {

// An argument as a shell takes it back: quoted when it holds anything but plain characters.
std::string ShellWord(const std::string& word) {
    // An empty word is never plain, so it comes back as '' and still stands as one argument.
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_-./:=@%+,") == std::string::npos;
    if (plain) {
        return word;
    }
    // Single quotes keep everything literal except a quote itself, which closes the quoting, adds
    // an escaped quote and reopens it: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace

std::string Context::ReaderLabel() const {
    // A named reader takes precedence over the port in the label, just as it does in CommandHint.
    return options.reader.empty() ? PortName() : "the reader \"" + options.reader + "\"";
}

std::string Context::CommandHint(const std::string& words) const {
    std::string text = "tessera-tool";
    if (edition() == Edition::kToken) {
        text += " --edition token";
    }
    // Only options that differ from the defaults are repeated, so a plain run suggests just
    // "tessera-tool" and the words.
    if (!options.library.empty()) {
        text += " --library " + ShellWord(options.library);
    }
    // A reader name replaces the port, so -p is left out whenever --reader was given; port 1 is
    // the default and is never written.
    if (!options.reader.empty()) {
        text += " --reader " + ShellWord(options.reader);
    } else if (options.port != 1) {
        text += " -p " + std::to_string(options.port);
    }
    if (!options.card_dir.empty()) {
        text += " --card-dir " + ShellWord(options.card_dir);
    }
    return text + " " + words;
}

std::string Context::NoCardHint() const {
    // The file name is the port name, so with the default port the card file is COM1.card inside
    // CardDirectory().
    const std::string card_file = card::platform::JoinPath(CardDirectory(), PortName() + ".card");
    const std::string make_card = "\"" + CommandHint("card new " + ShellWord(card_file)) + "\"";
    const std::optional<ReaderReason> reason = LastReaderError(edition());
    // With no reason, or with a reason whose code is OK, the backend is unknown, so hints for both
    // the virtual card and PC/SC are given.
    if (!reason || reason->code == TESSERA_READER_OK) {
        // A reader library that does not say why: what to check for either backend.
        return "for a virtual card: is there a card file " + card_file + "? (" + make_card +
               " makes one; --card-dir or TESSERA_CARD_DIR choose the folder); for a card "
               "reader: is the PC/SC service running, the reader attached and the card in it?";
    }
    std::string todo;
    switch (reason->code) {
        case TESSERA_READER_E_BACKEND:
            todo = "TESSERA_READER takes virtual, pcsc or pcsc:<reader name>";
            break;
        case TESSERA_READER_E_NO_SERVICE:
            // The way back to virtual cards depends on how PC/SC was chosen: by --reader, or by
            // the TESSERA_READER environment variable.
            todo = std::string(
                       "start the PC/SC service (pcscd; on Windows the Smart Card service), or "
                       "leave out ") +
                   (options.reader.empty() ? "TESSERA_READER=pcsc" : "--reader") +
                   " to use virtual cards";
            break;
        case TESSERA_READER_E_NO_READER:
            todo = "\"" + CommandHint("readers") +
                   "\" lists the readers; --reader NAME picks one by its name";
            break;
        case TESSERA_READER_E_NO_CARD:
            todo = "put the card into the reader";
            break;
        case TESSERA_READER_E_CARD_MUTE:
            todo = "take the card out of the reader and put it back";
            break;
        case TESSERA_READER_E_CARD_FILE_MISSING:
            todo = make_card + " makes one; --card-dir or TESSERA_CARD_DIR choose the folder";
            break;
        case TESSERA_READER_E_CARD_FILE_UNREADABLE:
            todo = "the card file must be a file you can read and write";
            break;
        case TESSERA_READER_E_NOT_A_CARD_FILE:
            todo = card_file + " is not a virtual card file: move it away, then " + make_card +
                   " makes a card";
            break;
        case TESSERA_READER_E_CARD_FILE_DAMAGED:
            todo = "the card file is damaged: put back a copy, or make a new card (\"" +
                   CommandHint("card new --force " + ShellWord(card_file)) +
                   "\"; the old card's keys and certificate are lost)";
            break;
        case TESSERA_READER_E_CARD_BUSY:
            todo = "another program is using the card: wait until it has finished, or end it";
            break;
        // Any other code gets no advice, and only the library's text is returned.
        default:
            break;
    }
    return "the reader library says: " + reason->text + (todo.empty() ? "" : "\n  " + todo);
}

std::string Context::ReaderSays() const {
    const std::optional<ReaderReason> reason = LastReaderError(edition());
    // An OK code is treated like no reason, so callers can append the result without checking.
    return reason && reason->code != TESSERA_READER_OK ? "the reader library says: " + reason->text
                                                       : "";
}

std::string Context::TriesHint(const std::string& json_key, const std::string& what) {
    const std::optional<uint16_t> status = LastCardStatus(edition());
    // A missing status and a status that tells no tries both end in an empty hint, and in that
    // case nothing is written to the report.
    const std::optional<int> tries = status ? TriesLeft(*status) : std::nullopt;
    if (!tries) {
        return {};
    }
    // The count goes into the report before the wording is chosen, so JSON output has it even when
    // the count is zero.
    report->data()[json_key] = *tries;
    if (*tries == 0) {
        return "the " + what + " is blocked now";
    }
    return "the " + what + " has " + TriesText(*tries) + " before it is blocked";
}

Failure PinFailure(Context& context, const std::string& what_failed, int32_t family,
                   int32_t result) {
    const bool unlock = result == TESSERA_E_UNLOCK_FAILED;
    // Only these results mean the card refused the secret; every other result becomes a plain
    // Failure without a tries hint.
    const bool refused = unlock || result == TESSERA_E_PIN_WRONG ||
                         result == TESSERA_E_PIN_BLOCKED || result == TESSERA_E_SIGN_PIN_WRONG ||
                         result == TESSERA_E_PIN_CHANGE_FAILED;
    if (!refused) {
        return Failure(what_failed, family, result);
    }
    std::string hint = unlock ? context.TriesHint("unlock_code_tries_left", "unlock code")
                              : context.TriesHint("pin_tries_left", "PIN");
    // For the PIN, TriesHint has just stored pin_tries_left in the report, so a count of zero here
    // marks the PIN as blocked even when the result code is a plain wrong PIN.
    const bool blocked = context.report->data().contains("pin_tries_left") &&
                         context.report->data()["pin_tries_left"] == 0;
    // The unblock advice is never added after a failed unlock code, because pin unlock is the
    // command that just failed.
    if (!unlock && (blocked || result == TESSERA_E_PIN_BLOCKED)) {
        hint += std::string(hint.empty() ? "" : "\n  ") + "\"" + context.CommandHint("pin unlock") +
                "\" unblocks it with the unlock code and sets a new PIN";
    }
    return Failure(what_failed, family, result, hint);
}

std::optional<uint16_t> AskPinState(Context& context) {
    // VERIFY of the user PIN (reference 82) without data: the card tells its state, no try used.
    static const Bytes kAskUserPin = {0x00, 0x20, 0x00, 0x82};
    // The first loaded reader library that returns a status wins; libraries that return nothing
    // are skipped.
    for (const ReaderLibrary& library : ReaderLibrary::Loaded(context.edition())) {
        if (auto status = library.StatusOf(context.PortName(), kAskUserPin)) {
            return status;
        }
    }
    return std::nullopt;
}

Session::Session(Context& context) : context_(context) {
    const Product& product = context.product();
    const int32_t opened = product.InitEnv1(context.port(), &handle_);
    if (opened != TESSERA_OK) {
        // On these two the reader is open although the card is not usable.
        if (opened == TESSERA_E_RESET_WARNING || opened == TESSERA_E_RESET_FAILED) {
            // For every other failure code the handle is not released here before being zeroed.
            product.ClearEnv1(&handle_);
        }
        // Zeroing the handle before throwing keeps the destructor from closing it again, although
        // a throwing constructor does not run the destructor anyway.
        handle_ = 0;
        throw Failure(
            "opening the reader on " + context.ReaderLabel(), TESSERA_FAMILY_SESSION, opened,
            opened == TESSERA_E_OPEN_FAILED ? context.NoCardHint() : context.ReaderSays());
    }
    const int32_t reset = product.Reset1(handle_);
    if (reset != TESSERA_OK) {
        // The reader library's reason, when the reset failed in the reader (a card file gone).
        const std::string says = context.ReaderSays();
        product.ClearEnv1(&handle_);
        handle_ = 0;
        throw Failure("resetting the card on " + context.ReaderLabel(), TESSERA_FAMILY_SESSION,
                      reset, says);
    }
}

Session::~Session() {
    if (handle_ != 0) {
        // The result is ignored, because a destructor must not throw; callers that want close
        // failures reported call Close first.
        context_.product().ClearEnv1(&handle_);
    }
}

void Session::Close() {
    if (handle_ == 0) {
        return;
    }
    const int32_t closed = context_.product().ClearEnv1(&handle_);
    // The handle is cleared before any throw, so the destructor will not try to close it a second
    // time.
    handle_ = 0;
    if (closed != TESSERA_OK) {
        throw Failure("closing the reader", TESSERA_FAMILY_SESSION, closed);
    }
}

Bytes ReadCardCertificate(const Product& product, int32_t handle) {
    // The card's certificate file holds 2048 bytes; the export has no room argument.
    Bytes certificate(2048, 0);
    uint32_t length = 0;
    const int32_t result = product.GetSignCert1(handle, certificate.data(), &length);
    if (result != TESSERA_OK) {
        throw Failure("reading the certificate from the card", TESSERA_FAMILY_CERT_READ, result);
    }
    // After the call, length is the number of bytes the library reports having written.
    certificate.resize(length);
    // The file may hold more than the certificate: keep what its own length says.
    if (const size_t size = DerElementSize(certificate); size != 0 && size < certificate.size()) {
        certificate.resize(size);
    }
    if (certificate.empty()) {
        throw Failure("the card's certificate file is empty: the card is not personalised");
    }
    return certificate;
}

Bytes EditionKeyFromCertificate(const Product& product, const Bytes& certificate) {
    // The library is given 2000 bytes of room, and length goes in as that room and comes back as
    // the key's size.
    Bytes key(2000, 0);
    uint32_t length = static_cast<uint32_t>(key.size());
    const int32_t result = product.UsrPubKey1(certificate.data(), key.data(), &length);
    if (result != TESSERA_OK) {
        throw Failure("taking the public key out of the certificate", TESSERA_FAMILY_CERT_READ,
                      result);
    }
    key.resize(length);
    return key;
}

RsaPublicKey RsaKeyFromEditionKey(const Product& product, const Bytes& key) {
    if (product.edition == Edition::kToken) {
        // The token edition returns a bare modulus, which is paired with exponent 65537; the
        // issuing edition returns DER, which ParseRsaPublicKey accepts as PKCS#1 or as
        // SubjectPublicKeyInfo.
        return RsaPublicKey{key, ExponentF4()};
    }
    auto parsed = ParseRsaPublicKey(key);
    if (!parsed) {
        throw Failure("the library returned a public key that is not a DER RSAPublicKey");
    }
    return *parsed;
}

Bytes EditionKeyFromRsaKey(const Product& product, const RsaPublicKey& key) {
    // The comparison is byte by byte against 01 00 01, so an exponent must have no leading zero
    // bytes (ParseRsaPublicKey strips them).
    if (key.exponent != ExponentF4()) {
        throw UsageError("the library works only with the public exponent 65537; this key has " +
                         ToHex(key.exponent) + " (hex)");
    }
    // A modulus of exactly 128 bytes with its top bit set is exactly 1024 bits; a longer modulus
    // is rejected here too.
    if (key.modulus.size() != 128 || (key.modulus[0] & 0x80) == 0) {
        throw UsageError("the library works only with 1024-bit RSA keys; this one has " +
                         std::to_string(key.modulus.size() * 8) + " bits or fewer");
    }
    if (product.edition == Edition::kToken) {
        return key.modulus;
    }
    return EncodeRsaPublicKey(key);
}

void EmitBytes(Context& context, const Bytes& data, const std::string& path,
               const std::string& format, const std::string& what, const std::string& json_key) {
    const bool to_stdout = path.empty() || path == "-";
    // Without --format, output to standard output is hex and output to a file is binary:
    // EmitBytes(ctx, d, "key.bin", "", ...) writes raw bytes.
    const std::string chosen = !format.empty() ? format : (to_stdout ? "hex" : "bin");
    Report& report = *context.report;
    if (report.json()) {
        report.data()[json_key] = ToHex(data);
        if (!to_stdout) {
            report.data()[json_key + "_file"] = path;
        } else {
            // In JSON mode with standard output, the hex in the report is the only output, so
            // nothing else is printed next to the JSON.
            return;
        }
    }
    if (chosen == "hex") {
        const std::string text = ToHex(data) + "\n";
        WriteOutput(to_stdout ? "-" : path, Bytes(text.begin(), text.end()), what);
        return;
    }
    // The terminal check applies only to binary output on standard output; hex is always allowed
    // there.
    if (to_stdout && platform::StdoutIsTerminal()) {
        throw UsageError("will not write binary " + what +
                         " to a terminal: use -o FILE or --format hex");
    }
    WriteOutput(to_stdout ? "-" : path, data, what);
}

Bytes BytesFromFileOrHex(const std::string& argument, const std::string& what) {
    // An argument that names an existing path is always read as a file, even when it would also
    // parse as hex.
    if (FileExists(argument)) {
        const Bytes content = ReadInput(argument, what);
        // File content that parses as non-empty hex is decoded; anything else, including a binary
        // file, is returned as raw bytes, so a file containing only hex digits and separators is
        // always decoded.
        if (auto hex = ParseHex(
                std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
            hex && !hex->empty()) {
            return *hex;
        }
        return content;
    }
    // Empty or separator-only text gives empty hex and is rejected instead of becoming an empty
    // value.
    if (auto hex = ParseHex(argument); hex && !hex->empty()) {
        return *hex;
    }
    throw UsageError(what + ": " + argument + " is neither a file nor hex digits");
}

std::vector<CertField> ReadCertificateFields(const Product& product, const Bytes& certificate) {
    struct Item {
        int32_t number;
        const char* key;
        const char* label;
    };
    // The numbers are the library's field selectors, and the array order is the order fields are
    // shown in, so issuer_name appears before issuer.
    static constexpr Item kItems[] = {
        {1, "holder", "holder (common name)"},
        {2, "subject", "subject"},
        {5, "issuer_name", "issuer (common name)"},
        {3, "issuer", "issuer"},
        {4, "serial", "serial number"},
        {21, "valid_from", "valid from"},
        {22, "valid_until", "valid until"},
    };
    std::vector<CertField> fields;
    for (const Item& item : kItems) {
        Bytes value(256, 0);
        uint32_t length = 0;
        // The library fills this out value, but it is not used.
        int32_t ignored = 0;
        // Every item produces a field, even on failure; a failed one keeps an empty value and the
        // library's code.
        CertField field{item.key, item.label, {}, 0};
        field.code =
            product.CertInfo1(static_cast<uint32_t>(certificate.size()), certificate.data(),
                              item.number, &ignored, &length, value.data());
        if (field.code == TESSERA_OK) {
            // The reported length is capped at the 256-byte buffer, so the buffer is never read
            // past its end.
            value.resize(std::min<size_t>(length, value.size()));
            field.value = PrintableOrHex(value);
            if (item.number == 21 || item.number == 22) {
                field.value = ReadableTime(field.value);
            }
        }
        fields.push_back(field);
    }
    return fields;
}

std::string ReadableTime(const std::string& digits) {
    std::string full = digits;
    // A 12-digit value is always taken as 20xx, so "991231235959" becomes the year 2099.
    if (full.size() == 12) {
        full = "20" + full;
    }
    // Anything that is not 14 digits after the prefix comes back exactly as it was passed in,
    // without the added "20".
    if (full.size() != 14 || full.find_first_not_of("0123456789") != std::string::npos) {
        return digits;
    }
    return full.substr(0, 4) + "-" + full.substr(4, 2) + "-" + full.substr(6, 2) + " " +
           full.substr(8, 2) + ":" + full.substr(10, 2) + ":" + full.substr(12, 2) + " UTC";
}

std::string PrintableOrHex(const Bytes& bytes) {
    // Printable ASCII and UTF-8 sequences pass; control characters and broken UTF-8 do not.
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t b = bytes[i];
        size_t follow = 0;
        if (b >= 0x20 && b < 0x7F) {
            follow = 0;
        } else if (b >= 0xC2 && b <= 0xDF) {
            follow = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            follow = 2;
        } else if (b >= 0xF0 && b <= 0xF4) {
            follow = 3;
        } else {
            return "hex:" + ToHex(bytes);
        }
        // A multi-byte sequence cut short by the end of the data turns the whole value into hex.
        if (i + follow >= bytes.size() && follow != 0) {
            return "hex:" + ToHex(bytes);
        }
        for (size_t k = 1; k <= follow; ++k) {
            // Each continuation byte must have the form 10xxxxxx; C3 A9 passes and is returned as
            // text.
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return "hex:" + ToHex(bytes);
            }
        }
        i += follow + 1;
    }
    // Empty input gives an empty string, not "hex:".
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace tessera::tool
