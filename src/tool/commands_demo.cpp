// demo: the whole life of a card on a fresh virtual card, with a demo CA.
#include <filesystem>

#include "Tessera_Results.h"
#include "command_support.h"
#include "commands.h"
#include "issue.h"
#include "platform.h"
#include "tessera/card/card_commands.h"
#include "tessera/card/card_file.h"

namespace tessera::tool {
namespace {

namespace fs = std::filesystem;

// The unlock code the demo gives its card (documented, so that a card kept with --keep can be
// unlocked).
constexpr char kDemoUnlockCode[] = "87654321";
// Runs a scripted end-to-end pass of the issuing edition in a throwaway folder. It creates a blank
// virtual card file, makes a self-signed demo CA with openssl, installs its certificate as
// casign.cer, and issues the card through CheckIssuePlan and IssueCard. It then reopens the reader
// to read card information, draw random bytes, sign a fixed document, verify it three ways, and
// check the card's certificate at two times. Each stage is a Report step, and a StepGuard marks
// the running step failed when an exception leaves. The folder, which holds the CA private key,
// goes on exit and on interrupt unless --keep is given.
constexpr char kDemoHolder[] = "Demo Card Holder";
constexpr char kDocument[] =
    "Tessera demo document\n"
    "The holder of the demo card agrees to everything in this document.\n";

// Builds a path string from a folder and a file name.
std::string Join(const fs::path& folder, const std::string& name) {
    return (folder / name).string();
}

// The demo needs the issuing edition, and that is checked before any folder is made.
void RunDemo(Context& context, bool keep) {
    if (context.edition() != Edition::kIssuing) {
        throw UsageError(
            "the demo issues a card, so it uses the issuing edition (leave out "
            "--edition token)");
    }
    Report& report = *context.report;
    // On unwinding, StepGuard marks the step that was running as failed, so the report never
    // leaves a step open.
    struct StepGuard {
        Report& report;
        ~StepGuard() {
            if (report.InStep()) {
                report.StepFailed();
            }
        }
    } guard{report};
    report.Line("Tessera demo: a fresh virtual card is issued with a demo CA, then used.");

    const fs::path root = platform::MakeTempDir("tessera-demo");
    // The folder holds the demo CA's private key: it goes however the demo ends, also when Ctrl-C
    // or a reader of the output that went away end the process.
    struct Cleanup {
        fs::path path;
        bool keep;
        // remove_all is given an error_code so that a removal failure in this destructor never
        // throws.
        ~Cleanup() {
            if (!keep) {
                // Still armed while it goes: a signal in the middle ends the process only after
                // its handler has removed the rest.
                std::error_code ec;
                fs::remove_all(path, ec);
                platform::RemoveFolderOnInterrupt("");
            }
        }
    } cleanup{root, keep};
    // The interrupt handler is armed only when the folder is to be removed. With --keep a Ctrl-C
    // leaves it in place.
    if (!keep) {
        platform::RemoveFolderOnInterrupt(root.string());
    }
    // A --card-dir given on the command line places the card outside the demo folder, so the
    // folder's removal does not take the card with it.
    const fs::path card_dir =
        context.options.card_dir.empty() ? root / "cards" : fs::path(context.options.card_dir);
    const fs::path system_dir = root / "system";
    const fs::path ca_dir = root / "ca";
    for (const fs::path& dir : {card_dir, system_dir, ca_dir}) {
        fs::create_directories(dir);
    }
    // These are set before the product is loaded and the reader opened, and the closing hint
    // repeats the first two for a kept folder.
    platform::SetEnv("TESSERA_CARD_DIR", card_dir.string());
    platform::SetEnv("TESSERA_SYSTEM_DIR", system_dir.string());
    platform::SetEnv("TESSERA_READER", "virtual");
    report.data()["folder"] = root.string();

    // The card file is named after the context's port, with ".card" added.
    const std::string card_file = Join(card_dir, context.PortName() + ".card");
    report.StepStart("Create a blank virtual card " + card_file);
    {
        card::NewCardOptions options;
        auto random = card::MakeRandomFromEnvironment();
        try {
            // The last argument is true only when the card goes into the demo's own cards folder.
            card::CreateCardFile(card_file, card::MakeNewCard(options, *random),
                                 context.options.card_dir.empty());
        } catch (const card::CardFileError& e) {
            throw Failure(e.what());
        }
    }
    report.StepDone();

    // The CA key is 1024-bit RSA because IssueCard's CheckCa refuses other CA keys unless
    // uncheckable_ca is set. -nodes leaves the key unencrypted, so the empty ca_pass here becomes
    // "pass:".
    report.StepStart("Create a demo CA: 1024-bit RSA key, self-signed with SHA-1 (openssl)");
    const std::string ca_key = Join(ca_dir, "ca.key");
    const std::string ca_pem = Join(ca_dir, "ca.pem");
    RunOpenssl({"req", "-x509", "-newkey", "rsa:1024", "-sha1", "-nodes", "-days", "3650", "-subj",
                "/CN=Tessera Demo CA", "-keyout", ca_key, "-out", ca_pem},
               "creating the demo CA");
    report.StepDone();

    report.StepStart("Load the issuing edition of Tessera_Dozadu1");
    const Product& product = context.product();
    report.StepDone("ok, " + product.path);

    // The CA certificate goes into the system folder before issuing, because the certificate check
    // near the end tests the card's certificate against this casign.cer.
    report.StepStart("Install the CA certificate as casign.cer, DER (DecodePEMBlock1)");
    const Bytes ca_der = LoadCertificateFile(product, ca_pem);
    WriteOutput(Join(system_dir, "casign.cer"), ca_der, "CA certificate");
    report.StepDone("ok, " + std::to_string(ca_der.size()) + " bytes in " + system_dir.string());

    // work_dir is set to the CA folder, so IssueCard makes no temporary folder of its own.
    // pubkey_out is kept for the openssl check below.
    IssuePlan plan;
    plan.ca_key = ca_key;
    plan.ca_cert = ca_pem;
    plan.holder = kDemoHolder;
    plan.card_info = "Tessera demo card";
    plan.work_dir = ca_dir.string();
    plan.pubkey_out = Join(ca_dir, "card-key.pem");
    plan.cert_out = Join(ca_dir, "card-cert.der");
    CheckIssuePlan(context, plan);
    // No holder PIN is given, so the card keeps kDefaultUserPin, and the signing step relies on
    // that PIN. The unlock code is the one documented above.
    const IssueOutcome issued = IssueCard(context, plan, Secret::FromText(kDemoUnlockCode));

    report.StepStart("Identify the card (Tessera_IdentifyCard1)");
    // Anything other than a card in the reader counts as a failure.
    const int32_t kind = product.IdentifyCard1(context.port());
    if (kind != TESSERA_CARD_READER_CARD) {
        throw Failure("identifying the card", TESSERA_FAMILY_SESSION, kind);
    }
    report.StepDone(Tessera_ResultText(TESSERA_FAMILY_SESSION, kind));

    report.StepStart("Open the reader again");
    // IssueCard closed its own session, so a new one is opened for the steps that follow.
    Session session(context);
    report.StepDone();

    report.StepStart("Read the card information (Tessera_GetCardInfo1)");
    Bytes info(200, 0);
    uint32_t info_length = 0;
    const int32_t info_result = product.GetCardInfo1(session.handle(), info.data(), &info_length);
    if (info_result != TESSERA_OK) {
        throw Failure("reading the card information", TESSERA_FAMILY_RANDOM_INFO, info_result);
    }
    // The buffer is cut to the length the library reports.
    info.resize(info_length);
    report.data()["card_information"] = PrintableOrHex(info);
    report.StepDone("\"" + PrintableOrHex(info) + "\"");

    report.StepStart("Draw 16 random bytes from the card (Tessera_GetRanum1)");
    Bytes random(16, 0);
    const uint32_t random_length = 16;
    const int32_t drawn = product.GetRanum1(session.handle(), random.data(), &random_length);
    if (drawn != TESSERA_OK) {
        throw Failure("drawing random bytes", TESSERA_FAMILY_RANDOM_INFO, drawn);
    }
    report.data()["random"] = ToHex(random);
    report.StepDone(ToHex(random));

    report.StepStart("Sign a document with the default user PIN (Tessera_Double_SignProc1)");
    // sizeof counts the string's terminating NUL, so 1 is taken off to sign the text alone.
    const Bytes document(kDocument, kDocument + sizeof kDocument - 1);
    const Secret pin = Secret::FromText(kDefaultUserPin);
    Bytes signature(128, 0);
    uint32_t signature_length = 128;
    // A 128-byte buffer, with the length in/out as in the sign command.
    const int32_t signed_result = product.SignProc1(
        session.handle(), 0, document.data(), static_cast<uint32_t>(document.size()),
        signature.data(), &signature_length, pin.data());
    if (signed_result != TESSERA_OK) {
        throw Failure("signing", TESSERA_FAMILY_SIGN, signed_result);
    }
    signature.resize(signature_length);
    report.data()["signature"] = ToHex(signature);
    report.StepDone("ok, " + std::to_string(signature.size()) + "-byte signature");

    report.StepStart(
        "Verify it with the key from the card's certificate (Tessera_Double_VerifyProc1)");
    const Bytes card_certificate = ReadCardCertificate(product, session.handle());
    const Bytes key = EditionKeyFromCertificate(product, card_certificate);
    // The lambda captures the card's key and the signature, so the same check can run on the real
    // document and on the altered one.
    const auto verify = [&](const Bytes& data) {
        return product.VerifyProc1(0, 0, key.data(), static_cast<uint32_t>(key.size()), data.data(),
                                   static_cast<uint32_t>(data.size()), signature.data(),
                                   static_cast<uint32_t>(signature.size()));
    };
    const int32_t valid = verify(document);
    if (valid != TESSERA_OK) {
        throw Failure("verifying the signature", TESSERA_FAMILY_VERIFY, valid);
    }
    report.StepDone(Tessera_ResultText(TESSERA_FAMILY_VERIFY, valid));

    report.StepStart("Verify it against a changed document");
    Bytes changed = document;
    // Flipping the lowest bit of the first byte changes 'T' (0x54) to 'U' (0x55).
    changed[0] ^= 0x01;
    const int32_t mismatch = verify(changed);
    // Only the mismatch code passes. TESSERA_OK or any other error means the library did not
    // refuse for the right reason.
    if (mismatch != TESSERA_E_SIGNATURE_MISMATCH) {
        throw Failure("a changed document was not refused", TESSERA_FAMILY_VERIFY, mismatch);
    }
    report.StepDone("refused, as it must be: " +
                    std::string(Tessera_ResultText(TESSERA_FAMILY_VERIFY, mismatch)));

    report.StepStart("Verify it with openssl (dgst -sha1 -verify)");
    const std::string document_file = Join(root, "document.txt");
    const std::string signature_file = Join(root, "document.sig");
    WriteOutput(document_file, document, "document");
    WriteOutput(signature_file, signature, "signature");
    // This is an independent check: openssl checks the signature with the PEM key IssueCard wrote
    // to pubkey_out.
    RunOpenssl(
        {"dgst", "-sha1", "-verify", plan.pubkey_out, "-signature", signature_file, document_file},
        "verifying the signature");
    report.StepDone("ok, openssl agrees");

    report.StepStart("Check the certificate against the CA file casign.cer (GetCertVerified1)");
    // A null time asks for the check at the current time.
    const int32_t verdict = product.CertVerified1(0, static_cast<uint32_t>(card_certificate.size()),
                                                  card_certificate.data(), nullptr);
    if (verdict != TESSERA_CERT_VALID) {
        throw Failure("checking the certificate", TESSERA_FAMILY_CERT_CHECK, verdict);
    }
    report.StepDone(Tessera_ResultText(TESSERA_FAMILY_CERT_CHECK, verdict));

    report.StepStart("Check it at a time before it was issued (1 January 2000)");
    // The time is given as the text "20000101000000", the 1 January 2000 of the step's label. Only
    // the not-yet-valid verdict passes.
    const int32_t early = product.CertVerified1(0, static_cast<uint32_t>(card_certificate.size()),
                                                card_certificate.data(), "20000101000000");
    if (early != TESSERA_CERT_NOT_YET_VALID) {
        throw Failure("an early time was not refused", TESSERA_FAMILY_CERT_CHECK, early);
    }
    report.StepDone("refused, as it must be: " +
                    std::string(Tessera_ResultText(TESSERA_FAMILY_CERT_CHECK, early)));

    report.StepStart("Close the reader");
    session.Close();
    report.StepDone();

    report.data()["certificate"] = ToHex(issued.certificate);
    report.Line("");
    report.Line(
        "The demo worked: the card was issued, signed a document, and its signature and "
        "certificate check out.");
    // With --keep, the folder's path and a ready-to-run command using its card and system folders
    // are printed.
    if (keep) {
        report.Line("The demo folder is kept: " + root.string());
        report.Line("  try: TESSERA_CARD_DIR=" + card_dir.string() + " TESSERA_SYSTEM_DIR=" +
                    system_dir.string() + " " + context.CommandHint("info"));
    }
}

}  // namespace

void AddDemoCommand(CLI::App& app, Context& context) {
    // The flag writes into a shared bool that the action lambda holds, so the value is still there
    // when the action runs after parsing.
    auto keep = std::make_shared<bool>(false);
    CLI::App* demo = app.add_subcommand(
        "demo", "Issue a fresh virtual card with a demo CA, then sign, verify and check with it");
    demo->add_flag("--keep", *keep,
                   "keep the demo folder (card, CA, certificate, signature) afterwards");
    OnChosen(demo, context, "demo", [keep](Context& ctx) { RunDemo(ctx, *keep); });
}

void AddVirtualCardCommands(CLI::App& app, Context& context, std::ostream& out) {
    CLI::App* card_command = app.add_subcommand(
        "card", "Create (new) and describe (show) virtual card files, as tessera-card does");
    // Exactly one of the card subcommands must be named.
    card_command->require_subcommand(1);
    card::AddCardSubcommands(*card_command, out);
    // The shared subcommands do their work while the command line is parsed; the action only
    // reports what they wrote.
    for (CLI::App* sub : card_command->get_subcommands({})) {
        const std::string name = "card " + sub->get_name();
        // context is captured by reference, so it must outlive the app's parsing. The callback
        // only records "card " plus the subcommand's name as the command.
        sub->parse_complete_callback([&context, name] { context.command = name; });
    }
}

}  // namespace tessera::tool
