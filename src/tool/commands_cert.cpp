// cert read|pubkey|show|check.
#include <filesystem>
#include <optional>

#include "Tessera_Results.h"
#include "command_support.h"
#include "commands.h"
#include "platform.h"

namespace tessera::tool {
namespace {

// The certificate to work on: a file when one is given, else the card's.
Bytes CertificateFromFileOrCard(Context& context, const std::string& path) {
    // A non-empty path is loaded from the file, and no session is opened. Otherwise a session
    // reads the card's certificate and is closed before the bytes are returned.
    const Product& product = context.product();
    if (!path.empty()) {
        return LoadCertificateFile(product, path);
    }
    Session session(context);
    Bytes certificate = ReadCardCertificate(product, session.handle());
    session.Close();
    return certificate;
}

// Shared by pubkey, show and check. cert read has no --cert and always reads the card.
void AddCertFileOption(CLI::App* command, std::string& path) {
    command->add_option("--cert", path,
                        "work on this certificate file (DER or PEM) instead of the card's");
}

void AddRead(CLI::App* cert, Context& context) {
    struct Args {
        std::string output;
        bool pem = false;
    };
    auto args = std::make_shared<Args>();
    CLI::App* read = cert->add_subcommand("read", "Read the signing certificate from the card");
    read->add_option("-o,--output", args->output, "write it to FILE (default: standard output)");
    read->add_flag("--pem", args->pem, "write PEM text instead of DER");
    OnChosen(read, context, "cert read", [args](Context& ctx) {
        // The empty path means cert read always takes the card's certificate.
        const Bytes certificate = CertificateFromFileOrCard(ctx, "");
        Report& report = *ctx.report;
        report.data()["length"] = certificate.size();
        // An empty output path or "-" both mean standard output.
        const bool to_stdout = args->output.empty() || args->output == "-";
        Bytes out = certificate;
        if (args->pem) {
            const std::string text = PemArmour(ctx.product(), "CERTIFICATE", certificate);
            out.assign(text.begin(), text.end());
        }
        // In JSON mode the hex certificate, and the PEM text with --pem, go into the report. When
        // the target is standard output nothing else is written, so the bytes appear only in the
        // JSON. With a file, the file is still written and its name recorded.
        if (report.json()) {
            report.data()["certificate"] = ToHex(certificate);
            if (args->pem) {
                report.data()["pem"] = std::string(out.begin(), out.end());
            }
            if (to_stdout) {
                return;
            }
            report.data()["file"] = args->output;
        }
        // Only DER is refused on a terminal; PEM text may be printed there. JSON mode has already
        // returned for standard output, so it never reaches this check.
        if (to_stdout && !args->pem && platform::StdoutIsTerminal()) {
            throw UsageError(
                "will not write a DER certificate to a terminal: use -o FILE or --pem");
        }
        WriteOutput(to_stdout ? "-" : args->output, out, "certificate");
        // A confirmation line is printed only for a file; on standard output the data stands
        // alone.
        if (!to_stdout) {
            report.Line("wrote the certificate (" + std::to_string(certificate.size()) + " bytes" +
                        (args->pem ? ", PEM" : ", DER") + ") to " + args->output);
        }
    });
}

void AddPubkey(CLI::App* cert, Context& context) {
    struct Args {
        std::string certificate;
        std::string output;
        // With no --format, the key is written as PEM.
        std::string format = "pem";
    };
    auto args = std::make_shared<Args>();
    CLI::App* pubkey = cert->add_subcommand(
        "pubkey", "Take the public key out of the card's certificate (or a certificate file)");
    AddCertFileOption(pubkey, args->certificate);
    pubkey->add_option("-o,--output", args->output, "write it to FILE (default: standard output)");
    pubkey
        ->add_option("--format", args->format,
                     "pem or der: a SubjectPublicKeyInfo, as openssl reads it; raw: exactly what "
                     "GetUsrPubKey1 gives in this edition (issuing: the 140-byte RSAPublicKey, "
                     "token: the 128-byte modulus), as hex on standard output")
        ->check(CLI::IsMember({"pem", "der", "raw"}));
    OnChosen(pubkey, context, "cert pubkey", [args](Context& ctx) {
        const Product& product = ctx.product();
        const Bytes certificate = CertificateFromFileOrCard(ctx, args->certificate);
        // The chain runs from the edition's key form to an RSA key to a SubjectPublicKeyInfo. The
        // report fields are filled before the format is chosen, so every format records them; bits
        // is the modulus length times 8, e.g. 128 bytes gives 1024.
        const Bytes edition_key = EditionKeyFromCertificate(product, certificate);
        const RsaPublicKey key = RsaKeyFromEditionKey(product, edition_key);
        const Bytes spki = EncodeSubjectPublicKeyInfo(key);
        Report& report = *ctx.report;
        report.data()["modulus"] = ToHex(key.modulus);
        report.data()["exponent"] = ToHex(key.exponent);
        report.data()["bits"] = key.modulus.size() * 8;
        report.data()["edition_form"] = ToHex(edition_key);
        // raw emits the edition form itself with an empty format, leaving the format to EmitBytes.
        // The SPKI and the public_key JSON field are skipped.
        if (args->format == "raw") {
            EmitBytes(ctx, edition_key, args->output, "", "public key", "public_key");
            return;
        }
        const bool to_stdout = args->output.empty() || args->output == "-";
        Bytes out = spki;
        if (args->format == "pem") {
            const std::string text = PemArmour(product, "PUBLIC KEY", spki);
            out.assign(text.begin(), text.end());
        }
        // As in cert read, JSON output to standard output carries the key only inside the report.
        if (report.json()) {
            report.data()["public_key"] = ToHex(spki);
            if (to_stdout) {
                return;
            }
        }
        // DER is refused on a terminal, while pem may be printed there.
        if (to_stdout && args->format == "der" && platform::StdoutIsTerminal()) {
            throw UsageError("will not write a DER key to a terminal: use -o FILE or --format pem");
        }
        WriteOutput(to_stdout ? "-" : args->output, out, "public key");
    });
}

void AddShow(CLI::App* cert, Context& context) {
    auto path = std::make_shared<std::string>();
    CLI::App* show =
        cert->add_subcommand("show", "Show the fields of the card's certificate (or a file)");
    AddCertFileOption(show, *path);
    OnChosen(show, context, "cert show", [path](Context& ctx) {
        const Bytes certificate = CertificateFromFileOrCard(ctx, *path);
        Report& report = *ctx.report;
        report.data()["length"] = certificate.size();
        report.Line("certificate:            " + std::to_string(certificate.size()) +
                    " bytes (DER)");
        for (const CertField& field : ReadCertificateFields(ctx.product(), certificate)) {
            const std::string label = field.label + ":";
            // Pads labels to 24 columns, with one space for longer labels. The literal
            // "certificate:" line above is padded by hand to the same width.
            const std::string padded =
                label + std::string(label.size() < 24 ? 24 - label.size() : 1, ' ');
            // A field that fails is still shown, with its result in parentheses, and is recorded
            // under field_results.
            if (field.code == TESSERA_OK) {
                report.data()["fields"][field.key] = field.value;
                report.Line(padded + field.value);
            } else {
                report.data()["field_results"][field.key] =
                    ResultJson(TESSERA_FAMILY_CERT_INFO, field.code);
                report.Line(padded + "(" + DescribeResult(TESSERA_FAMILY_CERT_INFO, field.code) +
                            ")");
            }
        }
    });
}

// Where the library will look for casign.cer on this system.
std::string CaFilePath() {
    // Used only to word the hints when the check fails without --ca.
    return (std::filesystem::path(platform::SystemDirectory()) / "casign.cer").string();
}

// Removes the temporary system folder made for --ca.
struct TempFolder {
    std::string path;
    // The error_code overload keeps a failed removal from throwing out of the destructor. An empty
    // path means no folder was made.
    ~TempFolder() {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

void AddCheck(CLI::App* cert, Context& context) {
    struct Args {
        std::string certificate;
        std::string at;
        std::string ca;
    };
    auto args = std::make_shared<Args>();
    CLI::App* check = cert->add_subcommand(
        "check", "Check the card's certificate (or a file) against the CA file casign.cer");
    AddCertFileOption(check, args->certificate);
    check->add_option("--at", args->at,
                      "the time to check at, YYYYMMDDhhmmss as the certificate's own times "
                      "in UTC (default: now)");
    check->add_option("--ca", args->ca,
                      "check against this CA certificate (DER or PEM) instead of casign.cer in "
                      "the system directory");
    OnChosen(check, context, "cert check", [args](Context& ctx) {
        // --at must be absent or exactly 14 digits. A 13-digit value, or one containing any
        // non-digit, is refused before the card is touched.
        if (!args->at.empty() && (args->at.size() != 14 ||
                                  args->at.find_first_not_of("0123456789") != std::string::npos)) {
            throw UsageError("--at takes 14 digits, YYYYMMDDhhmmss; got \"" + args->at + "\"");
        }
        const Product& product = ctx.product();
        // Declared before the folder is made, so the folder is removed when the action ends,
        // including when a Failure is thrown below.
        TempFolder system_dir;
        if (!args->ca.empty()) {
            // --ca works by pointing the library's system directory at a fresh temporary folder
            // that holds the given CA as casign.cer. Where that directory cannot be set, --ca is
            // refused.
            if (!platform::SystemDirectoryIsSettable()) {
                throw UsageError(
                    "--ca is not available here: the library reads casign.cer from "
                    "the system directory");
            }
            // The CA is read with the same loader as --cert files, then written out under the name
            // the library looks for.
            const Bytes ca = LoadCertificateFile(product, args->ca);
            system_dir.path = platform::MakeTempDir("tessera-ca");
            WriteOutput((std::filesystem::path(system_dir.path) / "casign.cer").string(), ca,
                        "CA certificate");
            // The variable is set before CertVerified1 runs, so that call looks in the temporary
            // folder.
            platform::SetEnv("TESSERA_SYSTEM_DIR", system_dir.path);
        }
        const Bytes certificate = CertificateFromFileOrCard(ctx, args->certificate);
        const int32_t verdict =
            product.CertVerified1(0, static_cast<uint32_t>(certificate.size()), certificate.data(),
                                  args->at.empty() ? nullptr : args->at.c_str());
        Report& report = *ctx.report;
        report.data()["valid"] = verdict == TESSERA_CERT_VALID;
        report.data()["verdict"] = ResultJson(TESSERA_FAMILY_CERT_CHECK, verdict);
        // Hints apply only without --ca. For TESSERA_CERT_UNUSABLE, a hint is given only if the
        // system casign.cer exists and looks like PEM. For TESSERA_E_NO_CA_FILE, the hint names
        // the path that was searched. Any other failing verdict carries no hint.
        if (verdict != TESSERA_CERT_VALID) {
            std::string hint;
            if (verdict == TESSERA_CERT_UNUSABLE && args->ca.empty()) {
                const std::string ca_path = CaFilePath();
                if (FileExists(ca_path) && LooksLikePem(ReadInput(ca_path, "CA certificate"))) {
                    hint = ca_path + " is PEM text; the library reads it only as DER";
                }
            } else if (verdict == TESSERA_E_NO_CA_FILE && args->ca.empty()) {
                hint = "looked for " + CaFilePath() +
                       " (set TESSERA_SYSTEM_DIR, or give the CA with --ca FILE)";
            }
            throw Failure("checking the certificate", TESSERA_FAMILY_CERT_CHECK, verdict, hint);
        }
        // On success, the library's own text for the valid verdict is printed.
        report.Line(Tessera_ResultText(TESSERA_FAMILY_CERT_CHECK, verdict));
    });
}

}  // namespace

void AddCertCommands(CLI::App& app, Context& context) {
    CLI::App* cert = app.add_subcommand("cert", "The card's signing certificate and its key");
    // "cert" alone is a usage error: exactly one of read, pubkey, show or check must follow.
    cert->require_subcommand(1);
    AddRead(cert, context);
    AddPubkey(cert, context);
    AddShow(cert, context);
    AddCheck(cert, context);
}

}  // namespace tessera::tool
