// identify, info, random, pin verify|change|unlock.
#include "Tessera_Results.h"
#include "command_support.h"
#include "commands.h"
#include "reader_access.h"

namespace tessera::tool {
namespace {

// True only for the three card-kind codes. Every other result from IdentifyCard1, error codes
// included, counts as a failure in Identify.
bool IsCardKind(int32_t result) {
    return result == TESSERA_CARD_OTHER || result == TESSERA_CARD_READER_CARD ||
           result == TESSERA_CARD_USB_TOKEN;
}

// Both identify and info start here, so a card that cannot be identified stops them before any
// session is opened. The no-card hint is added only for TESSERA_E_OPEN_FAILED; any other failing
// code carries what the reader reported.
int32_t Identify(Context& context) {
    const int32_t result = context.product().IdentifyCard1(context.port());
    if (!IsCardKind(result)) {
        throw Failure(
            "identifying the card on " + context.ReaderLabel(), TESSERA_FAMILY_SESSION, result,
            result == TESSERA_E_OPEN_FAILED ? context.NoCardHint() : context.ReaderSays());
    }
    return result;
}

void RunIdentify(Context& context) {
    const int32_t kind = Identify(context);
    Report& report = *context.report;
    report.data()["kind"] = kind;
    report.data()["kind_text"] = Tessera_ResultText(TESSERA_FAMILY_SESSION, kind);
    // Names the reader when --reader was given and the port name otherwise, followed by the kind's
    // text.
    report.Line((context.options.reader.empty() ? context.PortName() : context.options.reader) +
                ": " + Tessera_ResultText(TESSERA_FAMILY_SESSION, kind));
}

// Pads a label to 24 columns so the values line up. "port:" (5 characters) gains 19 spaces; a
// label of 24 or more characters gets a single space.
std::string Padded(const std::string& label) {
    constexpr size_t kWidth = 24;
    return label.size() < kWidth ? label + std::string(kWidth - label.size(), ' ') : label + " ";
}

void RunInfo(Context& context) {
    Report& report = *context.report;
    const int32_t kind = Identify(context);
    report.data()["kind"] = kind;
    report.data()["kind_text"] = Tessera_ResultText(TESSERA_FAMILY_SESSION, kind);
    if (context.options.reader.empty()) {
        report.Line(Padded("port:") + context.PortName());
    } else {
        report.Line(Padded("reader:") + context.options.reader);
    }
    report.Line(Padded("card:") + Tessera_ResultText(TESSERA_FAMILY_SESSION, kind));

    // This one session's handle serves the card information, PIN state and certificate reads
    // below.
    Session session(context);
    const Product& product = context.product();
    // Each part the card may lack is shown in words; the card itself was reached.
    Bytes info(200, 0);
    uint32_t info_length = 0;
    // GetCardInfo1 fills the 200-byte buffer and sets info_length; on success the buffer is cut to
    // that length. Any other result goes under card_information_result, and the command carries
    // on.
    const int32_t info_result = product.GetCardInfo1(session.handle(), info.data(), &info_length);
    if (info_result == TESSERA_OK) {
        info.resize(info_length);
        report.data()["card_information"] = PrintableOrHex(info);
        report.Line(Padded("card information:") + PrintableOrHex(info));
    } else {
        report.data()["card_information_result"] =
            ResultJson(TESSERA_FAMILY_RANDOM_INFO, info_result);
        report.Line(Padded("card information:") +
                    "none: " + DescribeResult(TESSERA_FAMILY_RANDOM_INFO, info_result));
    }

    // The user PIN's state, asked of the card without using a try.
    if (const std::optional<uint16_t> pin_state = AskPinState(context)) {
        // The PIN state is a status word. A count from TriesLeft is shown as tries; 0x9000 and
        // 0x6A88 get their own words. Any other state, or no answer at all, prints no PIN line.
        if (const std::optional<int> tries = TriesLeft(*pin_state)) {
            report.data()["pin_tries_left"] = *tries;
            report.Line(Padded("user PIN:") + TriesText(*tries));
        } else if (*pin_state == 0x9000) {
            report.Line(Padded("user PIN:") + "verified in this session");
        } else if (*pin_state == 0x6A88) {
            report.Line(Padded("user PIN:") + "none yet: the card is not issued");
        }
    }

    Bytes certificate;
    // A failed certificate read ends info without failing the command. A Failure that carries a
    // library family is reported with that result; one without is reported as the tool family with
    // kExitFailure. The return then skips the field list.
    try {
        certificate = ReadCardCertificate(product, session.handle());
    } catch (const Failure& failure) {
        if (failure.family) {
            report.data()["certificate_result"] = ResultJson(*failure.family, *failure.code);
            report.Line(Padded("certificate:") +
                        "none: " + DescribeResult(*failure.family, *failure.code));
        } else {
            report.data()["certificate_result"] = {
                {"family", "tool"}, {"code", kExitFailure}, {"text", failure.what()}};
            report.Line(Padded("certificate:") + "none: " + failure.what());
        }
        return;
    }
    report.data()["certificate_length"] = certificate.size();
    report.Line(Padded("certificate:") + std::to_string(certificate.size()) + " bytes (DER)");
    // Only fields whose code is TESSERA_OK are listed; the others are left out silently, whereas
    // cert show prints each one's result.
    for (const CertField& field : ReadCertificateFields(product, certificate)) {
        if (field.code == TESSERA_OK) {
            report.data()["certificate_fields"][field.key] = field.value;
            report.Line(Padded("  " + field.label + ":") + field.value);
        }
    }
}

void AddIdentifyInfo(CLI::App& app, Context& context) {
    CLI::App* identify = app.add_subcommand(
        "identify", "Tell what kind of card is on the port (reader card, USB token, other)");
    // OnChosen sets RunIdentify as the action only when identify is the innermost chosen
    // subcommand.
    OnChosen(identify, context, "identify", RunIdentify);

    CLI::App* info = app.add_subcommand(
        "info", "Show the card's kind, its card information and its certificate's fields");
    OnChosen(info, context, "info", RunInfo);
}

void AddRandom(CLI::App& app, Context& context) {
    struct Args {
        std::string count;
        OutputArgs output;
    };
    // The parser writes into args while parsing, after AddRandom has returned, and the action runs
    // later still; the shared_ptr keeps args alive for both.
    auto args = std::make_shared<Args>();
    CLI::App* random = app.add_subcommand("random", "Draw N random bytes from the card");
    random->add_option("N", args->count, "how many bytes (1 to 65536)")->required();
    AddOutputOptions(random, args->output, "random bytes");
    OnChosen(random, context, "random", [args](Context& ctx) {
        // Checked here rather than by the parser, whose words would not say what N is.
        constexpr uint32_t kMaxRandom = 65536;
        uint32_t count = 0;
        const std::string& text = args->count;
        // Accepting at most six digits keeps stoul from overflowing. "65536" passes; "65537" has
        // digits but fails the range check. Input such as "", "-1" or "1e3" leaves count at 0,
        // which fails too.
        const bool digits = !text.empty() && text.size() <= 6 &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
            count = static_cast<uint32_t>(std::stoul(text));
        }
        if (count < 1 || count > kMaxRandom) {
            throw UsageError(
                "random N: N is how many random bytes to draw, a whole number from 1 "
                "to 65536; \"" +
                text + "\" is not one");
        }
        Session session(ctx);
        // The buffer holds exactly count bytes, and count's address goes to GetRanum1 with it.
        Bytes bytes(count, 0);
        const int32_t result = ctx.product().GetRanum1(session.handle(), bytes.data(), &count);
        if (result != TESSERA_OK) {
            throw Failure("drawing random bytes", TESSERA_FAMILY_RANDOM_INFO, result);
        }
        // The session is closed once the draw has succeeded and before the bytes are written out.
        session.Close();
        EmitBytes(ctx, bytes, args->output.path, args->output.format, "random bytes", "random");
    });
}

void AddPin(CLI::App& app, Context& context) {
    CLI::App* pin = app.add_subcommand("pin", "Check, change or unlock the user PIN");
    // "pin" on its own is a usage error: exactly one of verify, change or unlock must follow.
    pin->require_subcommand(1);

    auto verify_args = std::make_shared<SecretArgs>();
    CLI::App* verify = pin->add_subcommand("verify", "Check the user PIN (a wrong one uses a try)");
    AddSecretOptions(verify, *verify_args, "pin", "PIN", "TESSERA_PIN");
    OnChosen(verify, context, "pin verify", [verify_args](Context& ctx) {
        Session session(ctx);
        const Secret pin_value =
            ObtainSecret(MakeSecretRequest(*verify_args, "pin", "PIN", "TESSERA_PIN"));
        // A failing result goes to PinFailure, which also receives the context.
        const int32_t result = ctx.product().VerifyPin1(session.handle(), 0, pin_value.data(), 0);
        if (result != TESSERA_OK) {
            throw PinFailure(ctx, "verifying the PIN", TESSERA_FAMILY_PIN, result);
        }
        ctx.report->Line("the PIN is correct");
    });

    struct ChangeArgs {
        SecretArgs current;
        SecretArgs next;
    };
    auto change_args = std::make_shared<ChangeArgs>();
    CLI::App* change = pin->add_subcommand("change", "Replace the user PIN with a new one");
    AddSecretOptions(change, change_args->current, "pin", "current PIN", "TESSERA_PIN");
    // The current PIN uses --pin and TESSERA_PIN, as verify does; the new one has its own option
    // and environment variable, so both can be given at once.
    AddSecretOptions(change, change_args->next, "new-pin", "new PIN", "TESSERA_NEW_PIN");
    OnChosen(change, context, "pin change", [change_args](Context& ctx) {
        Session session(ctx);
        const Secret current = ObtainSecret(
            MakeSecretRequest(change_args->current, "pin", "current PIN", "TESSERA_PIN"));
        const Secret next = ObtainSecret(
            MakeSecretRequest(change_args->next, "new-pin", "new PIN", "TESSERA_NEW_PIN", true));
        const int32_t result =
            ctx.product().ChangeUsePin1(session.handle(), current.data(), next.data());
        if (result != TESSERA_OK) {
            throw PinFailure(ctx, "changing the PIN", TESSERA_FAMILY_PIN, result);
        }
        ctx.report->Line("the PIN is changed");
    });

    struct UnlockArgs {
        SecretArgs code;
        SecretArgs next;
    };
    auto unlock_args = std::make_shared<UnlockArgs>();
    CLI::App* unlock = pin->add_subcommand(
        "unlock", "Unblock the user PIN with the unlock code and set a new PIN");
    AddSecretOptions(unlock, unlock_args->code, "unlock-code", "unlock code",
                     "TESSERA_UNLOCK_CODE");
    // unlock reuses --new-pin and TESSERA_NEW_PIN from change. Each subcommand owns its options,
    // so the names do not clash.
    AddSecretOptions(unlock, unlock_args->next, "new-pin", "new PIN", "TESSERA_NEW_PIN");
    OnChosen(unlock, context, "pin unlock", [unlock_args](Context& ctx) {
        Session session(ctx);
        const Secret code = ObtainSecret(MakeSecretRequest(unlock_args->code, "unlock-code",
                                                           "unlock code", "TESSERA_UNLOCK_CODE"));
        const Secret next = ObtainSecret(
            MakeSecretRequest(unlock_args->next, "new-pin", "new PIN", "TESSERA_NEW_PIN", true));
        const int32_t result = ctx.product().UnlockPin1(session.handle(), code.data(), next.data());
        if (result != TESSERA_OK) {
            throw PinFailure(ctx, "unlocking the PIN", TESSERA_FAMILY_PIN, result);
        }
        ctx.report->Line("the PIN is unlocked and set to the new PIN");
    });
}

}  // namespace

// Adds identify, info, random and pin to the application, each with its action wired through
// OnChosen.
void AddCardCommands(CLI::App& app, Context& context) {
    AddIdentifyInfo(app, context);
    AddRandom(app, context);
    AddPin(app, context);
}

}  // namespace tessera::tool
