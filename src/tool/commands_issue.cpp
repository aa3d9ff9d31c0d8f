// issue and format (issuing edition).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "Tessera_Results.h"
#include "command_support.h"
#include "commands.h"
#include "issue.h"
#include "platform.h"
#include "platform/wipe.h"

namespace tessera::tool {
namespace {

namespace fs = std::filesystem;

// Issues cards through the issuing edition and formats half-issued ones. CheckIssuePlan and
// PrepareCaPassphrase check the plan and settle the CA passphrase before any card contact.
// IssueCard then checks the CA with openssl, lets the card generate its key pair with InitCard1,
// hands out the public key, and gets a certificate either from the CA through openssl or by
// waiting for a file. It checks that certificate against the card's key and file sizes,
// personalises the card with WriteCard1, reads the certificate back, and can replace the default
// PIN. Failures between key generation and personalisation carry a hint that names the format
// command.
constexpr size_t kPublicKeySize = 140;
// These sizes match the checks' messages: a certificate file of 2048 bytes and a card-information
// file of 1024 bytes. That file holds a 1-byte prefix, a common name of at most 255 bytes, and the
// card info, which leaves 1024 - 1 - 255 = 768 bytes for --card-info.
constexpr size_t kCertificateFileSize = 2048;
constexpr size_t kCardInfoFileSize = 1024;
constexpr size_t kMaxCommonName = 255;

// The files Tessera_WriteCard1 writes besides the certificate, with their sizes on the card.
struct ObjectFile {
    int id;
    size_t size;
};
// The only IDs --object accepts, each with the most bytes its object may have; CheckIssuePlan
// looks the IDs up here.
constexpr ObjectFile kObjectFiles[] = {{0x1006, 2048}, {0x1002, 288}, {0x1005, 288}, {0x1004, 352}};

// This hint is appended to errors raised after InitCard1 has run and before personalisation is
// finished.
std::string HalfIssuedHint(const Context& context) {
    return "the card is prepared but not personalised: \"" + context.CommandHint("format") +
           "\" takes it back to a state that \"" + context.CommandHint("issue") +
           "\" (without --issuer-code) accepts";
}

// The length the library gives a DER argument (30 81 xx or 30 82 xx xx), 0 for any other form.
size_t LibraryDerLength(const Bytes& der) {
    // Examples: 30 81 A0 ... gives 0xA0 + 3 = 163, and 30 82 01 00 ... gives 0x100 + 4 = 260. The
    // short form 30 7F gives 0, which is why objects under 131 bytes (0x80 + 3) or over 65539
    // (0xFFFF + 4) are refused.
    if (der.size() < 3 || der[0] != 0x30) {
        return 0;
    }
    if (der[1] == 0x81) {
        return der[2] + 3u;
    }
    if (der[1] == 0x82 && der.size() >= 4) {
        return (static_cast<size_t>(der[2]) << 8 | der[3]) + 4u;
    }
    return 0;
}

// For example, 0x1006 gives "1006". The 8-byte buffer holds four or more digits with the NUL.
std::string Hex4(int id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(id));
    return text;
}

[[noreturn]] void FailWithHint(const Failure& failure, const std::string& hint) {
    // When family is set, code is dereferenced as well: a Failure with a family is taken to carry
    // its code. The library code is then kept and the hint attached, and otherwise the hint goes
    // on a new line of the message.
    if (failure.family) {
        throw Failure(failure.what_failed, *failure.family, *failure.code, hint);
    }
    throw Failure(std::string(failure.what()) + "\n  " + hint);
}

std::string EscapeSubjectValue(const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '/' || c == '+' || c == '\\' || c == ',') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::string RandomSerial() {
    std::random_device device;
    Bytes serial(8);
    for (uint8_t& b : serial) {
        b = static_cast<uint8_t>(device());
    }
    // Clearing the top bit keeps the DER integer positive, and setting 0x40 makes the first byte
    // non-zero, so no byte is dropped and the serial stays 8 bytes. For example, 0xFF becomes 0x7F
    // and 0x05 becomes 0x45.
    serial[0] = static_cast<uint8_t>((serial[0] & 0x7F) | 0x40);  // positive, 8 bytes long
    return "0x" + ToHex(serial);
}

// Tells a finished file apart from one still being written. PEM counts as complete once an
// "-----END" line is followed by a newline, and DER once its declared element size fits within the
// bytes read.
bool CompleteCertificateFile(const Bytes& data) {
    if (LooksLikePem(data)) {
        static constexpr std::string_view kEnd = "-----END";
        const auto at = std::search(data.begin(), data.end(), kEnd.begin(), kEnd.end());
        return at != data.end() && std::find(at, data.end(), '\n') != data.end();
    }
    const size_t size = DerElementSize(data);
    return size != 0 && size <= data.size();
}

// Polls every 100 ms. The deadline is checked only after each attempt, so the file is looked at at
// least once. A file that stays incomplete counts as absent.
Bytes WaitForCertificate(const IssuePlan& plan) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(plan.wait_seconds);
    while (true) {
        if (FileExists(plan.cert_file)) {
            const Bytes data = ReadInput(plan.cert_file, "certificate");
            if (CompleteCertificateFile(data)) {
                return data;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Failure("no certificate appeared in " + plan.cert_file + " within " +
                          Count(plan.wait_seconds, "second", "seconds"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The certificate must be for the card's new key, carry a common name for the card-information
// file, and fit the card's certificate file, or Tessera_WriteCard1 would leave a broken card.
void CheckCertificate(const Product& product, const Bytes& certificate, const Bytes& public_key,
                      const std::string& card_info) {
    const size_t length = LibraryDerLength(certificate);
    // The certificate must be exactly as long as its header says and in a 30 81 or 30 82 header
    // form, or the library would write a different length.
    if (length == 0 || length != certificate.size()) {
        throw Failure(
            "the certificate's DER length is not in a form the library writes (30 81 "
            "or 30 82)");
    }
    if (certificate.size() > kCertificateFileSize) {
        throw Failure("the certificate has " + std::to_string(certificate.size()) +
                      " bytes; the card's certificate file holds 2048");
    }
    const Bytes key = EditionKeyFromCertificate(product, certificate);
    // The edition-form key from the certificate must equal, byte for byte, the key the card
    // returned from InitCard1.
    if (key != public_key) {
        throw Failure("the certificate is for another key than the card's new one");
    }
    Bytes name(256, 0);
    uint32_t name_length = 0;
    int32_t ignored = 0;
    // Field 1 from CertInfo1 is the one whose length the checks below treat as the common name.
    // Its value goes into the 256-byte buffer.
    const int32_t result =
        product.CertInfo1(static_cast<uint32_t>(certificate.size()), certificate.data(), 1,
                          &ignored, &name_length, name.data());
    if (result != TESSERA_OK) {
        throw Failure("reading the certificate's common name", TESSERA_FAMILY_CERT_INFO, result);
    }
    if (name_length > kMaxCommonName) {
        throw Failure("the certificate's common name is longer than 255 bytes");
    }
    // For example, a 16-byte name with 768 bytes of card info needs 1 + 16 + 768 = 785 bytes and
    // fits, while 300 bytes of card info with a 255-byte name would not.
    if (1 + name_length + card_info.size() > kCardInfoFileSize) {
        throw Failure(
            "the common name and the card information together exceed the 1024 bytes "
            "of the card-information file");
    }
}

}  // namespace

// Prepends "openssl" to the arguments and throws on any non-zero status. A negative status gets no
// "exit status" part, and any output openssl printed is appended to the message.
void RunOpenssl(const std::vector<std::string>& arguments, const std::string& what) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    const int status = platform::RunProgram(argv, output);
    if (status != 0) {
        throw Failure(what + " with openssl failed" +
                      (status < 0 ? "" : " (exit status " + std::to_string(status) + ")") +
                      (output.empty() ? "" : ":\n" + output));
    }
}

// Makes and signs a new certificate for the card's public key in one openssl x509 -new call. Its
// validity is set by days and its serial is random. The DER result is read back from out_der.
Bytes CertifyWithOpenssl(const std::string& public_key_pem, const std::string& ca_cert,
                         const std::string& ca_key, const std::string& ca_pass,
                         const std::string& holder, int days, const std::string& out_der) {
    std::vector<std::string> arguments{"x509",
                                       "-new",
                                       "-subj",
                                       "/CN=" + EscapeSubjectValue(holder),
                                       "-force_pubkey",
                                       public_key_pem,
                                       "-CA",
                                       ca_cert,
                                       "-CAkey",
                                       ca_key,
                                       "-passin",
                                       ca_pass.empty() ? "pass:" : ca_pass,
                                       "-sha1",
                                       "-days",
                                       std::to_string(days),
                                       "-set_serial",
                                       RandomSerial(),
                                       "-outform",
                                       "DER",
                                       "-out",
                                       out_der};
    // A non-PEM CA certificate gets "-CAform DER", inserted before the last two arguments ("-out"
    // and its file).
    if (!LooksLikePem(ReadInput(ca_cert, "CA certificate"))) {
        arguments.insert(arguments.end() - 2, {"-CAform", "DER"});
    }
    RunOpenssl(arguments, "certifying the key");
    return ReadInput(out_der, "certificate");
}

void CheckIssuePlan(const Context& context, const IssuePlan& plan) {
    // All of these checks run before any card contact, so a bad plan leaves the card untouched.
    context.RequireEdition(Edition::kIssuing, "issue");
    if (!plan.issuer_code.empty() && plan.issuer_code.size() != 8) {
        throw UsageError("an issuer code has exactly 8 characters; this one has " +
                         std::to_string(plan.issuer_code.size()));
    }
    const bool with_ca = !plan.ca_key.empty() || !plan.ca_cert.empty();
    // with_ca and cert_file mode must differ: true here means both or neither were given.
    if (with_ca == !plan.cert_file.empty()) {
        throw UsageError(
            "choose how the key is certified: --ca-key and --ca-cert, or --cert FILE "
            "(with --pubkey-out FILE)");
    }
    if (with_ca) {
        if (plan.ca_key.empty() || plan.ca_cert.empty()) {
            throw UsageError("--ca-key and --ca-cert go together");
        }
        // Both CA files are read now only so that unreadable paths fail before the card is
        // prepared.
        ReadInput(plan.ca_key, "CA key");
        ReadInput(plan.ca_cert, "CA certificate");
        if (plan.holder.empty() || plan.holder.size() > 64 ||
            std::any_of(plan.holder.begin(), plan.holder.end(),
                        [](char c) { return c < 0x20 || c > 0x7E; })) {
            throw UsageError("--holder takes 1 to 64 printable ASCII characters");
        }
        if (plan.days < 1) {
            throw UsageError("--days takes a positive number");
        }
    } else {
        if (plan.pubkey_out.empty()) {
            throw UsageError(
                "--cert FILE needs --pubkey-out FILE: where to hand out the card's "
                "public key for the CA");
        }
        // WaitForCertificate accepts any complete file as soon as it exists, so a leftover file
        // would be taken at once as the certificate for the new key.
        if (FileExists(plan.cert_file)) {
            throw UsageError(plan.cert_file +
                             " exists already; the certificate for the card's new key must be "
                             "put there after the key is handed out (remove the old file)");
        }
    }
    // At most 1024 - 1 - 255 = 768 bytes, so card info with any common name CheckCertificate
    // allows still fits the file.
    if (plan.card_info.size() > kCardInfoFileSize - 1 - kMaxCommonName) {
        throw UsageError("--card-info takes at most " +
                         std::to_string(kCardInfoFileSize - 1 - kMaxCommonName) + " bytes");
    }
    for (const auto& [id, der] : plan.objects) {
        const std::string what = "the object for file " + Hex4(id);
        RequireDer(der, what);
        const auto file = std::find_if(std::begin(kObjectFiles), std::end(kObjectFiles),
                                       [id = id](const ObjectFile& f) { return f.id == id; });
        if (file == std::end(kObjectFiles)) {
            throw UsageError("objects go into files 1002, 1004, 1005 and 1006, not " + Hex4(id));
        }
        // Each object must pass three checks: a header form the library reads, a header length
        // equal to its real size, and a size within the file's capacity from kObjectFiles.
        const size_t length = LibraryDerLength(der);
        if (length == 0) {
            throw UsageError(what +
                             " is shorter than 131 bytes or longer than 65539 (its DER length "
                             "is not 30 81 or 30 82): the library would skip it without writing");
        }
        if (length != der.size()) {
            throw UsageError(what + " holds " + std::to_string(der.size()) +
                             " bytes, but its DER length says " + std::to_string(length));
        }
        if (length > file->size) {
            throw UsageError(what + " has " + std::to_string(length) + " bytes; file " + Hex4(id) +
                             " holds " + std::to_string(file->size));
        }
    }
}

namespace {

// Runs openssl; its exit status (-1: it could not start) and what it printed.
int Openssl(const std::vector<std::string>& arguments, std::string& output) {
    // Unlike RunOpenssl, this one leaves the exit status to the caller, which words its own error.
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return platform::RunProgram(argv, output);
}

std::string Trimmed(const std::string& text) {
    // All-whitespace or empty text gives an empty string.
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

bool LooksEncrypted(const Bytes& key) {
    // Finds "ENCRYPTED" anywhere in the key's bytes.
    static constexpr std::string_view kMark = "ENCRYPTED";
    return std::search(key.begin(), key.end(), kMark.begin(), kMark.end()) != key.end();
}

// The environment variable through which a passphrase typed on the terminal reaches openssl.
constexpr char kPromptedPassVariable[] = "TESSERA_TOOL_CA_PASSPHRASE";

}  // namespace

// It modifies the plan: it must run after CheckIssuePlan and before CheckCa and
// CertifyWithOpenssl, which hand plan.ca_pass to openssl's -passin.
void PrepareCaPassphrase(IssuePlan& plan) {
    if (plan.ca_key.empty()) {
        return;
    }
    if (!plan.ca_pass.empty()) {
        const std::string& source = plan.ca_pass;
        // "env:" with no name, or a name that is not set, is refused. A file: source is read only
        // to prove it can be read, and a pass: source is allowed with a warning.
        if (source.rfind("env:", 0) == 0) {
            if (source.size() == 4 || !platform::GetEnv(source.substr(4).c_str())) {
                throw UsageError("--ca-pass " + source + ": the environment variable " +
                                 source.substr(4) + " is not set");
            }
        } else if (source.rfind("file:", 0) == 0) {
            ReadInput(source.substr(5), "CA passphrase file");
        } else if (source.rfind("pass:", 0) == 0) {
            std::cerr << "tessera-tool: warning: --ca-pass pass:... shows the CA key's passphrase "
                         "to anyone who can list processes; prefer env:VAR or file:PATH\n";
        } else {
            throw UsageError(
                "--ca-pass takes env:VAR, file:PATH or pass:TEXT (as openssl's -passin)");
        }
        return;
    }
    // The prompt appears only for a key that looks encrypted and has no --ca-pass.
    if (!LooksEncrypted(ReadInput(plan.ca_key, "CA key"))) {
        return;
    }
    std::optional<std::string> typed =
        platform::ReadSecretLine("Enter the passphrase of the CA key " + plan.ca_key + ": ");
    // No terminal to read from: the user is sent to the env: or file: forms instead.
    if (!typed) {
        throw UsageError("the CA key " + plan.ca_key +
                         " is encrypted: give its passphrase with --ca-pass env:VAR or "
                         "--ca-pass file:PATH, or run on a terminal");
    }
    // The typed text goes into this process's environment, and the plan now names it as env:VAR,
    // so the passphrase never appears among openssl's arguments. The copy that was read is wiped.
    platform::SetEnv(kPromptedPassVariable, *typed);
    ::tessera::platform::Wipe(typed->data(), typed->size());
    plan.ca_pass = std::string("env:") + kPromptedPassVariable;
}

void CheckCa(Context& context, const IssuePlan& plan) {
    std::string output;
    // Running openssl version first tells a missing or broken openssl apart from a bad key or
    // certificate.
    const int version = Openssl({"version"}, output);
    if (version != 0) {
        throw Failure("certifying with --ca-key needs the openssl command, which " +
                      std::string(version < 0 ? "cannot be started" : "fails") + ": " +
                      Trimmed(output) +
                      "\n  install openssl, or certify elsewhere with --cert FILE --pubkey-out "
                      "FILE");
    }
    // The public key of each, as openssl writes it, compared as text.
    const int from_key = Openssl({"pkey", "-in", plan.ca_key, "-passin",
                                  plan.ca_pass.empty() ? "pass:" : plan.ca_pass, "-pubout"},
                                 output);
    // The passphrase hint is added only when the key looks encrypted or a passphrase was given.
    if (from_key != 0) {
        throw UsageError("openssl cannot read the CA key " + plan.ca_key +
                         (LooksEncrypted(ReadInput(plan.ca_key, "CA key")) || !plan.ca_pass.empty()
                              ? " (is the passphrase right? --ca-pass gives it)"
                              : "") +
                         ": " + Trimmed(output));
    }
    const std::string key_public = Trimmed(output);
    std::vector<std::string> cert_args{"x509", "-in", plan.ca_cert, "-pubkey", "-noout"};
    // A CA certificate that is not PEM is read with -inform DER.
    if (!LooksLikePem(ReadInput(plan.ca_cert, "CA certificate"))) {
        cert_args.insert(cert_args.end(), {"-inform", "DER"});
    }
    if (Openssl(cert_args, output) != 0) {
        throw UsageError("openssl cannot read the CA certificate " + plan.ca_cert + ": " +
                         Trimmed(output));
    }
    // The key and certificate match only when openssl prints the same public key for both,
    // compared after trimming.
    if (Trimmed(output) != key_public) {
        throw UsageError("the CA key " + plan.ca_key + " does not belong to the CA certificate " +
                         plan.ca_cert + ": their public keys differ");
    }
    // The library checks certificates only against a 1024-bit RSA CA with exponent 65537.
    const Product& product = context.product();
    // Any exception from reading the CA certificate's key in edition form counts as "not a
    // 1024-bit RSA key". --uncheckable-ca turns that refusal into a warning.
    try {
        EditionKeyFromCertificate(product, LoadCertificateFile(product, plan.ca_cert));
    } catch (const std::exception&) {
        if (!plan.uncheckable_ca) {
            throw UsageError(plan.ca_cert +
                             " holds no 1024-bit RSA key: the library cannot check certificates "
                             "against this CA (\"cert check\" would answer that it cannot be "
                             "used); --uncheckable-ca issues all the same");
        }
        std::cerr << "tessera-tool: warning: " << plan.ca_cert
                  << " holds no 1024-bit RSA key; \"cert check\" against this CA will answer "
                     "that it cannot be used\n";
    }
}

IssueOutcome IssueCard(Context& context, const IssuePlan& plan, const Secret& unlock_code,
                       const Secret* holder_pin) {
    const Product& product = context.product();
    Report& report = *context.report;
    IssueOutcome outcome;
    // The step that is running when something fails is marked failed before the error leaves.
    struct StepGuard {
        Report& report;
        ~StepGuard() {
            if (report.InStep()) {
                report.StepFailed();
            }
        }
    } guard{report};

    // The CA is checked only in --ca-key mode, and before the reader is opened.
    if (!plan.ca_key.empty()) {
        report.StepStart(
            "Check the CA: openssl runs, the key is readable and belongs to the certificate");
        CheckCa(context, plan);
        report.StepDone();
    }

    report.StepStart("Open the reader on " + context.ReaderLabel());
    Session session(context);
    report.StepDone();

    report.StepStart("Prepare the card and let it generate a key pair (Tessera_InitCard1)");
    // The buffer has kPublicKeySize bytes, and key_length comes back with the real size.
    outcome.public_key.assign(kPublicKeySize, 0);
    uint32_t key_length = 0;
    // An empty issuer code means a blank card, and a given one a re-issue. Each of the two codes
    // below gets a hint that matches the choice made.
    const int32_t prepared = product.InitCard1(session.handle(), outcome.public_key.data(),
                                               &key_length, plan.issuer_code.c_str());
    if (prepared != TESSERA_OK) {
        report.StepFailed(Tessera_ResultText(TESSERA_FAMILY_ISSUE, prepared));
        std::string hint;
        if (prepared == TESSERA_E_CREATE_MF) {
            hint = "a card whose issuing stopped half-way has its files already: run \"" +
                   context.CommandHint("format") + "\" first";
        } else if (prepared == TESSERA_E_ISSUER_CODE) {
            hint = plan.issuer_code.empty()
                       ? "this card was issued before: give its issuer code with --issuer-code"
                       : "this card is blank: leave out --issuer-code";
        }
        throw Failure("preparing the card", TESSERA_FAMILY_ISSUE, prepared, hint);
    }
    outcome.public_key.resize(key_length);
    const auto rsa_key = ParseRsaPublicKey(outcome.public_key);
    if (!rsa_key) {
        throw Failure("the card's public key is not a DER RSAPublicKey");
    }
    report.data()["public_key"] = ToHex(EncodeSubjectPublicKeyInfo(*rsa_key));
    // The bit count is the modulus length times 8; for example, 128 bytes give 1024 bits.
    report.StepDone("ok, a " + std::to_string(rsa_key->modulus.size() * 8) + "-bit RSA public key");

    // From here the card holds a new key pair but no certificate, so every Failure or UsageError
    // below is rethrown with the hint to format the card.
    try {
        std::string work_dir = plan.work_dir;
        // The temporary folder is removed when this block ends, on success or on error. A work_dir
        // from the plan is never removed.
        struct Cleanup {
            std::string path;
            ~Cleanup() {
                if (!path.empty()) {
                    std::error_code ec;
                    fs::remove_all(path, ec);
                }
            }
        } cleanup;
        if (work_dir.empty()) {
            work_dir = platform::MakeTempDir("tessera-issue");
            cleanup.path = work_dir;
        }
        const std::string pubkey_file = plan.pubkey_out.empty()
                                            ? (fs::path(work_dir) / "card-key.pem").string()
                                            : plan.pubkey_out;
        report.StepStart("Hand out the public key");
        const std::string pem =
            PemArmour(product, "PUBLIC KEY", EncodeSubjectPublicKeyInfo(*rsa_key));
        WriteOutput(pubkey_file, Bytes(pem.begin(), pem.end()), "public key");
        report.StepDone("ok, " + pubkey_file);

        Bytes certificate;
        if (!plan.cert_file.empty()) {
            // pubkey_out is always set in this mode, because CheckIssuePlan requires it with
            // --cert.
            std::cerr << "tessera-tool: the card's public key is in " << plan.pubkey_out
                      << ".\n  Have it certified (by a 1024-bit RSA CA, SHA-1) and put the "
                         "certificate, DER or PEM, in "
                      << plan.cert_file << ".\n  Waiting up to "
                      << Count(plan.wait_seconds, "second", "seconds") << " ...\n";
            report.StepStart("Wait for the certificate in " + plan.cert_file);
            // The file that appeared is loaded again through LoadCertificateFile, which turns PEM
            // into the DER that is checked and written.
            WaitForCertificate(plan);
            certificate = LoadCertificateFile(product, plan.cert_file);
            report.StepDone("ok, " + std::to_string(certificate.size()) + " bytes");
        } else {
            report.StepStart("Certify the key with the CA (openssl x509, SHA-1)");
            const std::string der_file = plan.cert_out.empty()
                                             ? (fs::path(work_dir) / "card-cert.der").string()
                                             : plan.cert_out;
            certificate = CertifyWithOpenssl(pubkey_file, plan.ca_cert, plan.ca_key, plan.ca_pass,
                                             plan.holder, plan.days, der_file);
            report.StepDone("ok, " + std::to_string(certificate.size()) +
                            " bytes for CN=" + plan.holder);
        }
        report.data()["certificate"] = ToHex(certificate);

        report.StepStart("Check that the certificate is for the card's new key");
        // A failed check here stops before WriteCard1, so the card is never written with a
        // certificate that does not fit.
        CheckCertificate(product, certificate, outcome.public_key, plan.card_info);
        report.StepDone();

        report.StepStart(
            "Personalise: PINs, unlock code, certificate, files, close (Tessera_WriteCard1)");
        // Files without an object get four zero bytes. These have no 30 81 or 30 82 header, the
        // form CheckIssuePlan describes as skipped by the library without writing.
        static const uint8_t kNoObject[4] = {};
        const auto object = [&plan](int id) {
            const auto it = plan.objects.find(id);
            return it == plan.objects.end() ? kNoObject : it->second.data();
        };
        const int32_t written = product.WriteCard1(
            session.handle(), certificate.data(), object(0x1006), object(0x1002), object(0x1005),
            object(0x1004), 0, 0, plan.card_info.c_str(), 0, unlock_code.data());
        if (written != TESSERA_OK) {
            report.StepFailed(Tessera_ResultText(TESSERA_FAMILY_ISSUE, written));
            throw Failure("personalising the card", TESSERA_FAMILY_ISSUE, written);
        }
        report.StepDone();
        outcome.certificate = certificate;
    } catch (const Failure& failure) {
        if (report.InStep()) {
            report.StepFailed();
        }
        FailWithHint(failure, HalfIssuedHint(context));
    } catch (const UsageError& error) {
        if (report.InStep()) {
            report.StepFailed();
        }
        throw UsageError(std::string(error.what()) + "\n  " + HalfIssuedHint(context));
    }

    report.StepStart("Read the certificate back from the card");
    // Runs after the catch blocks: a failure from here on gets no format hint, because the card is
    // already personalised.
    if (ReadCardCertificate(product, session.handle()) != outcome.certificate) {
        throw Failure("the certificate read back differs from the one written");
    }
    report.StepDone("ok, the same " + std::to_string(outcome.certificate.size()) + " bytes");

    if (holder_pin != nullptr) {
        // The default PIN is the same on every card: the holder's own replaces it here, so that
        // the card never leaves with it.
        report.StepStart("Set the holder's PIN (Tessera_Double_ChangeUsePin1)");
        const Secret default_pin = Secret::FromText(kDefaultUserPin);
        // Changes the PIN from kDefaultUserPin, which WriteCard1 left on the card, to the holder's
        // PIN.
        const int32_t changed =
            product.ChangeUsePin1(session.handle(), default_pin.data(), holder_pin->data());
        if (changed != TESSERA_OK) {
            report.StepFailed(Tessera_ResultText(TESSERA_FAMILY_PIN, changed));
            throw Failure("setting the holder's PIN", TESSERA_FAMILY_PIN, changed,
                          "the card is issued, but its user PIN is still the default PIN: \"" +
                              context.CommandHint("pin change") + "\" replaces it");
        }
        report.StepDone();
    }
    // Recorded whether or not a holder PIN was given.
    report.data()["holder_pin_set"] = holder_pin != nullptr;

    report.StepStart("Close the reader");
    session.Close();
    report.StepDone();
    return outcome;
}

namespace {

void AddIssue(CLI::App& app, Context& context) {
    struct Args {
        IssuePlan plan;
        std::vector<std::string> objects;
        SecretArgs unlock;
    };
    // As with the other subcommands, options bind into shared objects that the action lambda keeps
    // alive.
    auto args = std::make_shared<Args>();
    auto holder_pin = std::make_shared<SecretArgs>();
    CLI::App* issue = app.add_subcommand(
        "issue", "Issue a blank card (or re-issue one): key pair, certificate, PINs, files");
    issue->add_option("--issuer-code", args->plan.issuer_code,
                      "re-issue a card that was issued before: its 8-character issuer code");
    issue->add_option("--ca-key", args->plan.ca_key,
                      "certify the card's key with this CA private key (openssl)");
    issue->add_option("--ca-cert", args->plan.ca_cert,
                      "... and this CA certificate (DER or PEM); the CA's key should be 1024-bit "
                      "RSA, as the library checks certificates only against such CAs");
    issue->add_option("--ca-pass", args->plan.ca_pass,
                      "the CA key's passphrase, as openssl's -passin: env:VAR or file:PATH "
                      "(pass:TEXT works, but shows it); asked on the terminal when the key is "
                      "encrypted and this is not given");
    issue->add_flag("--uncheckable-ca", args->plan.uncheckable_ca,
                    "issue with a CA the library cannot check against (not 1024-bit RSA)");
    issue->add_option("--holder", args->plan.holder,
                      "the certificate's common name (with --ca-key; default: Tessera Card "
                      "Holder)");
    issue->add_option("--days", args->plan.days,
                      "the certificate's validity in days (default 365)");
    issue->add_option("--cert", args->plan.cert_file,
                      "two steps: hand out the key (--pubkey-out), then wait for a certificate "
                      "obtained elsewhere to appear in FILE (DER or PEM)");
    // Waits of 1 second to 1 day are accepted.
    issue
        ->add_option("--wait", args->plan.wait_seconds,
                     "how long to wait for --cert FILE, in seconds (default 600)")
        ->check(CLI::Range(1, 86400));
    issue->add_option("--pubkey-out", args->plan.pubkey_out,
                      "write the card's public key to FILE (PEM SubjectPublicKeyInfo)");
    issue->add_option("--cert-out", args->plan.cert_out,
                      "keep the certificate made with --ca-key in FILE (DER)");
    issue->add_option("--card-info", args->plan.card_info,
                      "text stored after the holder's name in the card-information file");
    issue->add_option("--object", args->objects,
                      "ID=FILE: a DER object for file 1002, 1004, 1005 or 1006 (repeatable)");
    AddSecretOptions(issue, args->unlock, "unlock-code", "unlock code", "TESSERA_UNLOCK_CODE");
    AddSecretOptions(issue, *holder_pin, "holder-pin",
                     "holder's PIN, set in place of the default PIN before the card leaves",
                     "TESSERA_HOLDER_PIN");
    OnChosen(issue, context, "issue", [args, holder_pin](Context& ctx) {
        // A copy, so the parsed objects and the rewritten passphrase go into it and args->plan
        // stays as parsed.
        IssuePlan plan = args->plan;
        for (const std::string& argument : args->objects) {
            const size_t equals = argument.find('=');
            // With no '=', substr takes the whole argument, and the npos test below refuses it.
            const std::string id_text = argument.substr(0, equals);
            if (equals == std::string::npos || !(id_text == "1002" || id_text == "1004" ||
                                                 id_text == "1005" || id_text == "1006")) {
                throw UsageError("--object takes ID=FILE with ID 1002, 1004, 1005 or 1006; got \"" +
                                 argument + "\"");
            }
            // Read as hex: "1002" gives 0x1002, matching the IDs in kObjectFiles.
            const int id = std::stoi(id_text, nullptr, 16);
            if (plan.objects.count(id) != 0) {
                throw UsageError("--object " + id_text + " is given twice");
            }
            plan.objects[id] = ReadInput(argument.substr(equals + 1), "object");
        }
        // The plan is checked and the passphrase settled before the unlock code is asked for, so a
        // usage error never prompts for secrets.
        CheckIssuePlan(ctx, plan);
        PrepareCaPassphrase(plan);
        const Secret unlock_code = ObtainSecret(MakeSecretRequest(
            args->unlock, "unlock-code", "unlock code", "TESSERA_UNLOCK_CODE", true));
        // The holder's PIN only when one is given: without it the card keeps the default PIN.
        std::optional<Secret> holder;
        // A holder PIN is asked for only when a file, the option, or a non-empty
        // TESSERA_HOLDER_PIN is given. Otherwise the card keeps the default PIN.
        if (!holder_pin->file.empty() ||
            (holder_pin->option != nullptr && holder_pin->option->count() > 0) ||
            !platform::GetEnv("TESSERA_HOLDER_PIN").value_or("").empty()) {
            holder.emplace(ObtainSecret(MakeSecretRequest(*holder_pin, "holder-pin", "holder's PIN",
                                                          "TESSERA_HOLDER_PIN", true)));
        }
        IssueCard(ctx, plan, unlock_code, holder ? &*holder : nullptr);
        if (holder) {
            ctx.report->Line("The card on " + ctx.ReaderLabel() +
                             " is issued with the holder's PIN.");
        } else {
            ctx.report->Line("The card on " + ctx.ReaderLabel() +
                             " is issued. Its user PIN is the default PIN, the same on every "
                             "card (tessera-tool(1) names it); the holder's first step is \"" +
                             ctx.CommandHint("pin change") + "\".");
        }
    });
}

void AddFormat(CLI::App& app, Context& context) {
    CLI::App* format = app.add_subcommand(
        "format",
        "Send the card's format command: takes a card whose issuing stopped half-way "
        "back to a state that issue accepts (issuing edition)");
    OnChosen(format, context, "format", [](Context& ctx) {
        ctx.RequireEdition(Edition::kIssuing, "format");
        // Formatting needs no PIN: the reader is opened and the format command sent directly.
        Session session(ctx);
        const int32_t result = ctx.product().FormatCard1(session.handle());
        if (result != TESSERA_OK) {
            throw Failure("formatting the card", TESSERA_FAMILY_ISSUE, result);
        }
        session.Close();
        ctx.report->Line(
            "the card is formatted: its files, keys, PINs and key pair are gone; "
            "issue it again with \"tessera-tool issue\"");
    });
}

}  // namespace

void AddIssueCommands(CLI::App& app, Context& context) {
    AddIssue(app, context);
    AddFormat(app, context);
}

}  // namespace tessera::tool
