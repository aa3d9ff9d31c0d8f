// identify, info, random, pin verify|change|unlock.
#include "Tessera_Results.h"
#include "command_support.h"
#include "commands.h"

namespace tessera::tool {
namespace {

// Registers the card subcommands (identify, info, random and pin with verify, change and unlock)
// on a CLI::App, each bound through OnChosen to a handler that gets the shared Context. identify
// and info go through Identify, which turns any result that is not a card kind into a Failure. The
// other handlers, and info after identifying, open a Session from the context and pass its handle
// to a product call, throwing a Failure tagged with a result family when the call does not return
// TESSERA_OK. Option values live in structs held by shared_ptr, so the handler lambdas that copy
// the pointer can still read them after the Add functions return. Output goes to context.report,
// both as data fields and as text lines.
bool IsCardKind(int32_t result) {
    return result == TESSERA_CARD_OTHER || result == TESSERA_CARD_READER_CARD ||
           result == TESSERA_CARD_USB_TOKEN;
}

// IdentifyCard1 returns either a card kind or an error code in the same int32_t, so any value
// outside the three kinds is treated as an error. Only TESSERA_E_OPEN_FAILED adds the no-card
// hint; other errors carry an empty hint.
int32_t Identify(Context& context) {
    const int32_t result = context.product().IdentifyCard1(context.port());
    if (!IsCardKind(result)) {
        throw Failure("identifying the card on " + context.PortName(), TESSERA_FAMILY_SESSION,
                      result, result == TESSERA_E_OPEN_FAILED ? context.NoCardHint() : "");
    }
    return result;
}

void RunIdentify(Context& context) {
    const int32_t kind = Identify(context);
    Report& report = *context.report;
    report.data()["kind"] = kind;
    report.data()["kind_text"] = Tessera_ResultText(TESSERA_FAMILY_SESSION, kind);
    report.Line(context.PortName() + ": " + Tessera_ResultText(TESSERA_FAMILY_SESSION, kind));
}

// Pads a label to 24 characters so the values after it line up: "port:" (5 characters) gets 19
// spaces. A label of 24 or more characters gets a single space instead.
std::string Padded(const std::string& label) {
    constexpr size_t kWidth = 24;
    return label.size() < kWidth ? label + std::string(kWidth - label.size(), ' ') : label + " ";
}

// Identify runs before the Session is opened, so a port without a card fails here with the
// open-failed hint and no session is started.
void RunInfo(Context& context) {
    Report& report = *context.report;
    const int32_t kind = Identify(context);
    report.data()["kind"] = kind;
    report.data()["kind_text"] = Tessera_ResultText(TESSERA_FAMILY_SESSION, kind);
    report.Line(Padded("port:") + context.PortName());
    report.Line(Padded("card:") + Tessera_ResultText(TESSERA_FAMILY_SESSION, kind));

    Session session(context);
    const Product& product = context.product();
    // Each part the card may lack is shown in words; the card itself was reached.
    Bytes info(200, 0);
    // The buffer starts as 200 zero bytes and info_length as 0. On success the buffer is cut to
    // the length the call reports before it is printed.
    uint32_t info_length = 0;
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

    Bytes certificate;
    // A certificate failure is reported as a line and a data entry, and info then returns normally
    // without rethrowing, so the command still succeeds. A Failure with no family comes from the
    // tool itself and is reported under the family "tool" with kExitFailure.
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
    // Only fields whose code is TESSERA_OK are shown; any other field is left out of both the data
    // and the text without a message.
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
    OnChosen(identify, context, "identify", RunIdentify);

    CLI::App* info = app.add_subcommand(
        "info", "Show the card's kind, its card information and its certificate's fields");
    OnChosen(info, context, "info", RunInfo);
}

void AddRandom(CLI::App& app, Context& context) {
    struct Args {
        uint32_t count = 0;
        OutputArgs output;
    };
    // CLI11 writes the parsed N into args->count, and the lambda keeps its own copy of the
    // pointer. CLI::Range rejects values outside 1 to 65536 before the handler runs, so the buffer
    // is never empty.
    auto args = std::make_shared<Args>();
    CLI::App* random = app.add_subcommand("random", "Draw N random bytes from the card");
    random->add_option("N", args->count, "how many bytes (1 to 65536)")
        ->required()
        ->check(CLI::Range(1, 65536));
    AddOutputOptions(random, args->output, "random bytes");
    OnChosen(random, context, "random", [args](Context& ctx) {
        Session session(ctx);
        Bytes bytes(args->count, 0);
        const uint32_t count = args->count;
        const int32_t result = ctx.product().GetRanum1(session.handle(), bytes.data(), &count);
        if (result != TESSERA_OK) {
            throw Failure("drawing random bytes", TESSERA_FAMILY_RANDOM_INFO, result);
        }
        // The session is closed explicitly once the bytes are drawn, before EmitBytes writes the
        // output.
        session.Close();
        EmitBytes(ctx, bytes, args->output.path, args->output.format, "random bytes", "random");
    });
}

void AddPin(CLI::App& app, Context& context) {
    CLI::App* pin = app.add_subcommand("pin", "Check, change or unlock the user PIN");
    // Exactly one of verify, change or unlock must follow pin.
    pin->require_subcommand(1);

    auto verify_args = std::make_shared<SecretArgs>();
    CLI::App* verify = pin->add_subcommand("verify", "Check the user PIN (a wrong one uses a try)");
    AddSecretOptions(verify, *verify_args, "pin", "PIN", "TESSERA_PIN");
    OnChosen(verify, context, "pin verify", [verify_args](Context& ctx) {
        // The session is opened before the secret is obtained. The request uses the same option
        // name, label and environment variable that AddSecretOptions registered for this
        // subcommand.
        Session session(ctx);
        const Secret pin_value =
            ObtainSecret(MakeSecretRequest(*verify_args, "pin", "PIN", "TESSERA_PIN"));
        const int32_t result = ctx.product().VerifyPin1(session.handle(), 0, pin_value.data(), 0);
        if (result != TESSERA_OK) {
            throw Failure("verifying the PIN", TESSERA_FAMILY_PIN, result);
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
            throw Failure("changing the PIN", TESSERA_FAMILY_PIN, result);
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
    // The unlock code and the new PIN each get their own SecretArgs, filled from separate options
    // and environment variables.
    AddSecretOptions(unlock, unlock_args->code, "unlock-code", "unlock code",
                     "TESSERA_UNLOCK_CODE");
    AddSecretOptions(unlock, unlock_args->next, "new-pin", "new PIN", "TESSERA_NEW_PIN");
    OnChosen(unlock, context, "pin unlock", [unlock_args](Context& ctx) {
        Session session(ctx);
        const Secret code = ObtainSecret(MakeSecretRequest(unlock_args->code, "unlock-code",
                                                           "unlock code", "TESSERA_UNLOCK_CODE"));
        const Secret next = ObtainSecret(
            MakeSecretRequest(unlock_args->next, "new-pin", "new PIN", "TESSERA_NEW_PIN", true));
        const int32_t result = ctx.product().UnlockPin1(session.handle(), code.data(), next.data());
        if (result != TESSERA_OK) {
            throw Failure("unlocking the PIN", TESSERA_FAMILY_PIN, result);
        }
        ctx.report->Line("the PIN is unlocked and set to the new PIN");
    });
}

}  // namespace

// Adds identify and info first, then random, then the pin group, all sharing the one Context.
void AddCardCommands(CLI::App& app, Context& context) {
    AddIdentifyInfo(app, context);
    AddRandom(app, context);
    AddPin(app, context);
}

}  // namespace tessera::tool
