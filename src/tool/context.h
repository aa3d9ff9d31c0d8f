// What every command shares: the global options, the report, the loaded product and an open
// reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data.h"
#include "output.h"
#include "product.h"

namespace tessera::tool {

struct GlobalOptions {
    std::string edition = "issuing";
    std::string library;
    int port = 1;
    std::string reader;  // --reader NAME: a PC/SC reader by name, in place of the port
    bool json = false;
    std::string trace;
    std::string card_dir;
};

class Context {
  public:
    GlobalOptions options;
    std::unique_ptr<Report> report;
    std::string command;           // "pin change", for messages and JSON
    std::function<void()> action;  // the chosen command, run after parsing

    Edition edition() const;
    uint32_t port() const { return static_cast<uint32_t>(options.port); }
    std::string PortName() const { return "COM" + std::to_string(options.port); }
    // Where the card is, for messages: "COM2", or "the reader \"NAME\"" with --reader.
    std::string ReaderLabel() const;
    // A command to suggest, with the edition, port, reader and card folder given to this run:
    // CommandHint("pin change") is "tessera-tool --edition token -p 2 pin change" after
    // "tessera-tool --edition token -p 2 issue".
    std::string CommandHint(const std::string& words) const;

    // Loads the chosen edition (once).
    const Product& product();
    // Throws UsageError naming `what` when the chosen edition is not `needed`.
    void RequireEdition(Edition needed, const std::string& what) const;

    // The folder of the virtual card files, as the reader library will look for them.
    std::string CardDirectory() const;
    // What to check when the reader on the port would not open: the reader library's reason
    // when it gives one, and what to do about it.
    std::string NoCardHint() const;
    // "the reader library says: ..." after a failed open or reset, empty when it says nothing.
    std::string ReaderSays() const;
    // The card's PIN tries as the latest answer on this thread tells them (63Cx, 6983): in words
    // for the message, and into the report under `json_key`; empty when the answer tells none.
    std::string TriesHint(const std::string& json_key, const std::string& what);
};

// An open reader on the context's port: Tessera_InitEnv1, then Tessera_Reset1 so that a card
// state is reported before anything else; closed with Tessera_ClearEnv1.
class Session {
  public:
    explicit Session(Context& context);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int32_t handle() const { return handle_; }
    // Closes now and reports a failure to close; the destructor closes quietly.
    void Close();

  private:
    Context& context_;
    int32_t handle_ = 0;
};

// The failure of a command that presented the user PIN (or, for pin unlock, the unlock code):
// for a refused or blocked one, with the tries the card's answer tells of (in the report as
// pin_tries_left or unlock_code_tries_left) and, for a blocked PIN, how to unblock it.
Failure PinFailure(Context& context, const std::string& what_failed, int32_t family,
                   int32_t result);
// The user PIN's tries, asked of the card without using one (VERIFY without data) through the
// reader library on a handle of its own; nullopt when the card or the reader library does not
// tell.  Status word 9000 (verified) and 6A88 (no PIN: a blank card) come back as they are.
std::optional<uint16_t> AskPinState(Context& context);

// Reads the signing certificate from the card (Tessera_GetSignCert1); throws Failure.
Bytes ReadCardCertificate(const Product& product, int32_t handle);
// The certificate's public key in the edition's form (GetUsrPubKey1); throws Failure.
Bytes EditionKeyFromCertificate(const Product& product, const Bytes& certificate);
// The edition's key form as an RSA key, and back.
RsaPublicKey RsaKeyFromEditionKey(const Product& product, const Bytes& key);
Bytes EditionKeyFromRsaKey(const Product& product, const RsaPublicKey& key);

// Writes bytes as asked: "-" or empty for standard output, where the default is hex; a file,
// where the default is binary.  `format` is "", "hex" or "bin".  Refuses binary output to a
// terminal.  In JSON mode the hex goes into the report under `json_key` as well.
void EmitBytes(Context& context, const Bytes& data, const std::string& path,
               const std::string& format, const std::string& what, const std::string& json_key);

// One field of a certificate through GetCertInfo1: its value, or the library's result code.
struct CertField {
    std::string key;    // JSON name
    std::string label;  // for people
    std::string value;
    int32_t code = 0;
};
std::vector<CertField> ReadCertificateFields(const Product& product, const Bytes& certificate);
// "20250301091244" or "250301091244" as "2025-03-01 09:12:44 UTC"; other text unchanged.
std::string ReadableTime(const std::string& digits);
// Text for people and JSON: printable bytes as they are, anything else as hex.
std::string PrintableOrHex(const Bytes& bytes);

// A value that is either a file (binary, or hex text) or hex given directly.
Bytes BytesFromFileOrHex(const std::string& argument, const std::string& what);

}  // namespace tessera::tool
