// What people get wrong, and what scripts read: bad input gives a clear message and exit 1 or 2
// (never a crash), PINs are taken as documented and never shown, --json parses, --help works on
// every level, the trace and the library search work as documented.
#include <cstdlib>

#include "Tessera_Results.h"
#include "tool_fixture.h"

namespace tessera::tool_test {
namespace {

// Fixture: before each test, the card on port 1 is made and issued, and `doc.txt` is signed into
// `doc.sig` with the default PIN. The card's certificate is saved as `card.pem`, and three small
// objects are written for the `issue --object` cases. Tests can therefore verify, read the
// certificate and point options at real files without setting anything up.
class ToolInput : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        NewCard(1, "reader");
        Issue(1, "Input Holder");
        Write("doc.txt", "some data\n");
        Write("garbage.txt", "this is not Base64!\n");
        // The PIN comes only from the environment here, so nothing prompts; `doc.sig` is the
        // signature that every `verify` case below checks against.
        Ok({"sign", "doc.txt", "-o", "doc.sig"}, "", {{"TESSERA_PIN", kDefaultPin}});
        // `card.pem` is a certificate, not a key, so `verify --key card.pem` must point the user
        // to `--cert`, and `pem decode card.pem` has valid input.
        Ok({"cert", "read", "--pem", "-o", "card.pem"});
        // A short DER object and a 200-byte one, each also as PEM.
        Write("short.der", std::string("\x30\x03\x02\x01\x05", 5));
        // Three header bytes plus the 197 filler bytes make the 200 bytes that the comment above
        // promises.
        std::string object = "\x30\x81\xC5";
        object += std::string(197, 'A');
        Write("object.der", object);
        // The PEM copy of the object feeds the `--object 1006=object.pem` case, which must be
        // refused as PEM text; the raw `object.der` feeds the 1003 case.
        Ok({"pem", "encode", "object.der", "--label", "OBJECT", "-o", "object.pem"});
    }
};

// One wrong command line: the exit status it must give and a piece of text its message must
// contain; standard input and extra environment default to nothing.
struct BadCase {
    std::vector<std::string> args;
    int status;
    std::string says;  // part of the message
    std::string input = "";
    Tool::Env env = {};
};

// Each case is run twice, once plain and once with `--json`, so both the human message and the
// machine report of the same failure are checked.
TEST_F(ToolInput, BadInputGivesAMessageAndExitOneOrTwo) {
    // Path of the issuing edition's library in the build tree, used by the last case, which loads
    // it while asking for the token edition.
    const std::string issuing =
        std::string(std::getenv("TESSERA_BUILD_DIR")) + "/issuing/libTessera_Dozadu1.so";
    // The unlock code is given to most `issue` cases so that the failure comes from the bad
    // arguments; the one case without it must complain of the missing unlock code.
    const Tool::Env unlock = {{"TESSERA_UNLOCK_CODE", kUnlockCode}};
    // Status 2 marks errors the tool finds in its own arguments or files; status 1 marks failures
    // reported by the card or the library, such as no card file on port 4, a session result, or a
    // library that cannot be loaded.
    const std::vector<BadCase> cases = {
        {{"frobnicate"}, 2, "frobnicate"},
        {{}, 2, "subcommand"},
        {{"pin"}, 2, "subcommand"},
        {{"sign", "missing.txt"}, 2, "missing.txt"},
        {{"verify", "missing.txt", "-s", "doc.sig"}, 2, "missing.txt"},
        {{"--port", "5", "identify"}, 2, "port"},
        {{"random", "0"}, 2, "N"},
        {{"-p", "4", "identify"}, 1, "COM4.card"},
        {{"-p", "4", "info"}, 1, Tessera_ResultText(TESSERA_FAMILY_SESSION, 2)},
        {{"cert", "check", "--at", "2020"}, 2, "14 digits"},
        {{"cert", "check", "--cert", "doc.txt"}, 2, "not a certificate"},
        {{"sign"}, 2, "empty", "", {{"TESSERA_PIN", kDefaultPin}}},
        {{"sign", "doc.txt", "--digest", "00"}, 2, "either"},
        {{"sign", "--digest", "ABCD"}, 2, "20 bytes"},
        {{"verify", "doc.txt", "-s", "zz"}, 2, "neither a file nor hex"},
        {{"verify", "doc.txt", "-s", "doc.sig", "--key", "doc.txt"}, 2, "no RSA public key"},
        {{"verify", "doc.txt", "-s", "doc.sig", "--key", "card.pem"}, 2, "--cert"},
        {{"encrypt", "doc.txt"}, 2, "token edition"},
        {{"--edition", "token", "decrypt", "doc.txt"}, 2, "128 bytes"},
        {{"pem", "decode", "garbage.txt"}, 2, "Base64"},
        {{"pem", "encode", "missing.bin"}, 2, "missing.bin"},
        {{"issue"}, 2, "--ca-key", "", unlock},
        {{"issue", "--ca-key", "ca.key"}, 2, "together", "", unlock},
        {{"issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem", "--issuer-code", "SHORT"},
         2,
         "8 characters",
         "",
         unlock},
        {{"issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem", "--object", "1006=object.pem"},
         2,
         "PEM text",
         "",
         unlock},
        {{"issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem", "--object", "1006=short.der"},
         2,
         "skip",
         "",
         unlock},
        {{"issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem", "--object", "1003=object.der"},
         2,
         "1003",
         "",
         unlock},
        {{"issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem"}, 2, "unlock code"},
        {{"card", "new", CardFile(1)}, 2, "already exists"},
        {{"card", "show", "doc.txt"}, 2, "doc.txt"},
        {{"card", "show", "missing.card"}, 2, "no such card file"},
        {{"card", "new", "other.card", "--serial", "12"}, 2, "16 hex digits"},
        {{"--library", "/nonexistent/libTessera_Dozadu1.so", "identify"}, 1, "cannot load"},
        {{"--edition", "token", "--library", issuing, "identify"}, 2, "is the issuing edition"},
    };
    for (const BadCase& c : cases) {
        // A printable form of the command line, added to every failure message so the failing case
        // can be told apart.
        const std::string what = Describe(c.args);
        const Outcome outcome = Run(c.args, c.input, c.env);
        EXPECT_EQ(outcome.status, c.status) << what << "\n" << outcome.err;
        // `rfind` from position 0 only matches at the start, so this requires the error output to
        // begin with the program's name.
        EXPECT_EQ(outcome.err.rfind("tessera-tool", 0), 0u) << what << "\n" << outcome.err;
        // For library failures `says` is the library's own result text, so the check shows that
        // the tool passes that text on unchanged.
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << what << "\n" << outcome.err;

        // The same with --json: a parseable report of the failure on standard output.
        std::vector<std::string> json_args = c.args;
        // `--json` goes first, as a global option before the subcommand, just as a script would
        // put it.
        json_args.insert(json_args.begin(), "--json");
        const Outcome json_outcome = Run(json_args, c.input, c.env);
        EXPECT_EQ(json_outcome.status, c.status) << what;
        const nlohmann::json report = ParseJson(json_outcome, what + " --json");
        // Each default is the wrong answer: a missing `ok`, `exit_status` or `message` fails the
        // check instead of passing silently.
        EXPECT_EQ(report.value("ok", true), false) << what;
        EXPECT_EQ(report.value("exit_status", -1), c.status) << what;
        EXPECT_FALSE(report.value("message", "").empty()) << what;
        // An ASSERT ends the whole test and not only this case, but `report["result"]` must not be
        // indexed when `result` is absent or not an object.
        ASSERT_TRUE(report.contains("result") && report["result"].is_object()) << what;
        // A missing code reads as 0 and fails, so even usage errors must carry a non-zero result
        // code.
        EXPECT_NE(report["result"].value("code", 0), 0) << what;
    }
}

// A failure from the card itself must name its result family and code in the JSON report and also
// print the same result text on standard error.
TEST_F(ToolInput, CardFailuresCarryTheirResultInJson) {
    // A blank card on port 2: the application PIN is not there to be checked.
    NewCard(2, "reader");
    const Outcome outcome = Run({"--json", "-p", "2", "cert", "read"});
    EXPECT_EQ(outcome.status, 1);
    const nlohmann::json report = ParseJson(outcome, "cert read on a blank card");
    EXPECT_EQ(report["result"]["family"], "cert-read");
    EXPECT_EQ(report["result"]["code"], 2);
    EXPECT_EQ(report["result"]["text"], Tessera_ResultText(TESSERA_FAMILY_CERT_READ, 2));
    // The message still goes to standard error even when `--json` puts the report on standard
    // output.
    EXPECT_NE(outcome.err.find(Tessera_ResultText(TESSERA_FAMILY_CERT_READ, 2)), std::string::npos);
}

// Runs that succeed or fail in a way that might echo a secret are collected in `outcomes`, then
// searched at the end for every PIN and code used.
TEST_F(ToolInput, PinsComeFromFileEnvironmentOrOptionAndAreNeverShown) {
    Write("pin.txt", std::string(kDefaultPin) + "\n");
    // A Windows line ending must be stripped as well, or the PIN read from the file would be nine
    // characters long.
    Write("pin-crlf.txt", std::string(kDefaultPin) + "\r\n");
    // Nine digits, one more than a PIN may have; the tool must refuse it before asking the card,
    // with a usage error.
    Write("pin-long.txt", "649720531\n");
    std::vector<Outcome> outcomes;
    outcomes.push_back(Ok({"pin", "verify", "--pin-file", "pin.txt"}));
    outcomes.push_back(Ok({"pin", "verify", "--pin-file", "pin-crlf.txt"}));
    outcomes.push_back(Ok({"pin", "verify"}, "", {{"TESSERA_PIN", kDefaultPin}}));
    // A PIN on the command line is accepted but draws a warning, since other users of the machine
    // may be able to see it.
    const Outcome on_command_line = Ok({"pin", "verify", "--pin", kDefaultPin});
    EXPECT_NE(on_command_line.err.find("warning"), std::string::npos) << on_command_line.err;
    outcomes.push_back(on_command_line);

    const Outcome too_long = Run({"pin", "verify", "--pin-file", "pin-long.txt"});
    EXPECT_EQ(too_long.status, 2);
    EXPECT_NE(too_long.err.find("exactly 8"), std::string::npos) << too_long.err;
    // Four digits, too short, is also a usage error (2) rather than a wrong try on the card (1).
    const Outcome too_short = Run({"pin", "verify"}, "", {{"TESSERA_PIN", "1234"}});
    EXPECT_EQ(too_short.status, 2);
    // Without a terminal, a missing PIN is a usage error, not a prompt that waits.
    const Outcome none = Run({"pin", "verify"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("TESSERA_PIN"), std::string::npos) << none.err;

    // The wrong PIN reaches the card, so this fails with status 1 and the card's PIN result text,
    // not with a usage error.
    const Outcome wrong = Run({"pin", "verify"}, "", {{"TESSERA_PIN", "00000000"}});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find(Tessera_ResultText(TESSERA_FAMILY_PIN, 3)), std::string::npos)
        << wrong.err;
    outcomes.push_back(wrong);

    // Change, then the old PIN no longer works; three wrong tries block it; unlock.
    const Tool::Env change = {{"TESSERA_PIN", kDefaultPin}, {"TESSERA_NEW_PIN", "11223344"}};
    outcomes.push_back(Ok({"pin", "change"}, "", change));
    // After the change, the old default PIN is wrong, so verifying with it gives status 1.
    EXPECT_EQ(Run({"pin", "verify"}, "", {{"TESSERA_PIN", kDefaultPin}}).status, 1);
    Ok({"pin", "verify"}, "", {{"TESSERA_PIN", "11223344"}});
    // Only the last of the three runs is kept, and its JSON report must carry code 9.
    Outcome blocked;
    for (int i = 0; i < 3; ++i) {
        blocked = Run({"--json", "pin", "verify"}, "", {{"TESSERA_PIN", kDefaultPin}});
    }
    EXPECT_EQ(ParseJson(blocked, "blocked")["result"]["code"], 9);
    const Outcome bad_unlock =
        Run({"pin", "unlock"}, "",
            {{"TESSERA_UNLOCK_CODE", "WRONG000"}, {"TESSERA_NEW_PIN", kDefaultPin}});
    EXPECT_EQ(bad_unlock.status, 1);
    // A wrong unlock code fails with status 1, and the message names the PIN result number.
    EXPECT_NE(bad_unlock.err.find("pin result 120"), std::string::npos) << bad_unlock.err;
    // The unlock sets the PIN back to the default, so the `--json` verify that follows succeeds
    // with it.
    outcomes.push_back(
        Ok({"pin", "unlock"}, "",
           {{"TESSERA_UNLOCK_CODE", kUnlockCode}, {"TESSERA_NEW_PIN", kDefaultPin}}));
    outcomes.push_back(Ok({"--json", "pin", "verify"}, "", {{"TESSERA_PIN", kDefaultPin}}));

    // The secrets are the default PIN, the new PIN, the unlock code and the wrong PIN; none may
    // appear on either output of any collected run.
    for (const Outcome& outcome : outcomes) {
        for (const char* secret : {kDefaultPin, "11223344", kUnlockCode, "00000000"}) {
            EXPECT_EQ(outcome.out.find(secret), std::string::npos) << outcome.out;
            EXPECT_EQ(outcome.err.find(secret), std::string::npos) << outcome.err;
        }
    }
}

// Every non-PIN command that can succeed on the fixture's card gives a report whose `command` is
// its subcommand words joined by a space, with exit status 0.
TEST_F(ToolInput, JsonReportsOfEveryKindParse) {
    const Tool::Env pin = {{"TESSERA_PIN", kDefaultPin}};
    const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
        {{"identify"}, "identify"},
        {{"info"}, "info"},
        {{"random", "8"}, "random"},
        {{"cert", "show"}, "cert show"},
        {{"cert", "pubkey"}, "cert pubkey"},
        {{"cert", "read"}, "cert read"},
        {{"cert", "check"}, "cert check"},
        {{"sign", "doc.txt"}, "sign"},
        {{"verify", "doc.txt", "-s", "doc.sig"}, "verify"},
        {{"pem", "encode", "doc.txt"}, "pem encode"},
        {{"pem", "decode", "card.pem"}, "pem decode"},
        {{"card", "show", CardFile(1)}, "card show"},
    };
    for (const auto& [args, name] : commands) {
        // The PIN environment is passed to every command so that `sign` can run in the same list.
        const nlohmann::json report = OkJson(args, pin);
        EXPECT_EQ(report["command"], name);
        EXPECT_EQ(report["exit_status"], 0);
    }
    // The `signature` field is text 256 characters long.
    EXPECT_EQ(OkJson({"sign", "doc.txt"}, pin)["signature"].get<std::string>().size(), 256u);
    // Verifying needs no PIN, so no environment is given.
    EXPECT_EQ(OkJson({"verify", "doc.txt", "-s", "doc.sig"})["valid"], true);
}

// `--help` placed after any command path must succeed and print a usage text that names the last
// word of that path.
TEST_F(ToolInput, HelpOnEveryLevel) {
    const std::vector<std::vector<std::string>> levels = {
        {},
        {"identify"},
        {"info"},
        {"random"},
        {"pin"},
        {"pin", "verify"},
        {"pin", "change"},
        {"pin", "unlock"},
        {"sign"},
        {"verify"},
        {"encrypt"},
        {"decrypt"},
        {"cert"},
        {"cert", "read"},
        {"cert", "pubkey"},
        {"cert", "show"},
        {"cert", "check"},
        {"pem"},
        {"pem", "encode"},
        {"pem", "decode"},
        {"issue"},
        {"format"},
        {"demo"},
        {"card"},
        {"card", "new"},
        {"card", "show"},
    };
    // `args` is taken by value so that `--help` can be added without changing `levels`; an empty
    // path falls back to the program name.
    for (std::vector<std::string> args : levels) {
        const std::string last = args.empty() ? "tessera-tool" : args.back();
        args.push_back("--help");
        // `Ok` requires a successful run, so help must exit 0 and print to standard output.
        const Outcome outcome = Ok(args);
        EXPECT_NE(outcome.out.find("Usage"), std::string::npos) << Describe(args);
        EXPECT_NE(outcome.out.find(last), std::string::npos) << Describe(args) << outcome.out;
    }
}

TEST_F(ToolInput, TraceRecordsTheCardCommands) {
    // `--trace` writes to a file, and `random 4` is a command that needs a session with the card.
    Ok({"--trace", "trace.log", "random", "4"});
    const std::string trace = Read("trace.log");
    // The trace must hold both the library call that opens the reader and the card command, as
    // text.
    EXPECT_NE(trace.find("CT_open"), std::string::npos) << trace;
    EXPECT_NE(trace.find("APDU 0084"), std::string::npos) << trace;
}

// The data are 1000 bytes from `(i*37+11) & 0xFF`; i=0 gives 11, i=1 gives 48. Because 37 is odd,
// every run of 256 values of i gives each byte value once, so every byte value is encoded and
// decoded.
TEST_F(ToolInput, PemRoundTripThroughTheLibrary) {
    std::string binary;
    for (int i = 0; i < 1000; ++i) {
        binary += static_cast<char>((i * 37 + 11) & 0xFF);
    }
    Write("data.bin", binary);
    Ok({"pem", "encode", "data.bin", "--label", "DATA", "-o", "data.pem"});
    const std::string text = Read("data.pem");
    // The label given with `--label` names the first armour line.
    EXPECT_EQ(text.rfind("-----BEGIN DATA-----\n", 0), 0u);
    Ok({"pem", "decode", "data.pem", "-o", "back.bin"});
    EXPECT_EQ(Read("back.bin"), binary);
    // `--body-only` prints only the Base64 lines; decoding them back shows that `pem decode` also
    // accepts text without the BEGIN and END lines.
    const Outcome body = Ok({"pem", "encode", "data.bin", "--body-only"});
    Write("body.txt", body.out);
    Ok({"pem", "decode", "body.txt", "-o", "back2.bin"});
    EXPECT_EQ(Read("back2.bin"), binary);
}

TEST_F(ToolInput, FindsItsLibrariesWithOrWithoutTheSearchPath) {
    // With the search path set already, the tool starts once and works the same.
    const std::string build = std::getenv("TESSERA_BUILD_DIR");
    // The search path points at the virtual reader and client libraries of the build tree.
    Ok({"identify"}, "", {{"LD_LIBRARY_PATH", build + "/readers/virtual:" + build + "/client"}});
    // A start that claims to be the restarted one and still lacks the path does not start
    // again and again.  The issuing edition finds the base and reader libraries through its
    // own RUNPATH and works; the token edition loads its reader library by name, which only
    // the search path reaches in a build tree, so it fails cleanly with 740.
    const Outcome issuing = Run({"identify"}, "", {{"TESSERA_TOOL_RESTARTED", "1"}});
    // The error output is printed on failure to show why the issuing edition did not start.
    EXPECT_EQ(issuing.status, 0) << issuing.err;
    const Outcome stuck =
        Run({"--edition", "token", "identify"}, "", {{"TESSERA_TOOL_RESTARTED", "1"}});
    EXPECT_EQ(stuck.status, 1);
    // The token edition's failure must be the clean message about the reader library, with status
    // 1.
    EXPECT_NE(stuck.err.find("no reader library could be loaded"), std::string::npos) << stuck.err;
}

}  // namespace
}  // namespace tessera::tool_test
