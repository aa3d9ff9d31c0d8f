// --json: every command, on success and on failure, prints one object of the documented shape
// (docs/tessera-tool-report.schema.json), and the checker of that shape refuses what it must.
#include <array>
#include <fstream>
#include <map>

#include "json_schema.h"
#include "tool_fixture.h"

namespace tessera::tool_test {
namespace {

// Reads the schema from the source tree; `nlohmann::json::parse` throws if the file is missing or
// not JSON, which makes the test fail.
nlohmann::json LoadSchema() {
    std::ifstream in(SourceDir() + "/docs/tessera-tool-report.schema.json");
    return nlohmann::json::parse(in);
}

// One problem per line, indented, for failure messages.
std::string Lines(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& p : problems) {
        text += "  " + p + "\n";
    }
    return text;
}

// The checker must accept a known-good report and find at least one problem in each variant that
// breaks exactly one rule.
TEST(ToolJsonSchema, CheckerRefusesReportsOfTheWrongShape) {
    const nlohmann::json schema = LoadSchema();
    const nlohmann::json good = {
        {"schema", 1},
        {"command", "random"},
        {"edition", "issuing"},
        {"port", 1},
        {"ok", true},
        {"exit_status", 0},
        {"result", {{"family", "random-info"}, {"code", 0}, {"text", "done"}}},
        {"random", "0A1B"}};
    // This is checked first, so each variant below fails only for the one thing it changes, not
    // for a fault in the base report.
    ASSERT_TRUE(ValidateJson(schema, good).empty()) << Lines(ValidateJson(schema, good));

    struct Case {
        const char* what;
        nlohmann::json report;
    };
    std::vector<Case> cases;
    // Both helpers copy `good` before editing it, so each case differs from the base in one key
    // only.
    const auto changed = [&good](const char* key, const nlohmann::json& value) {
        nlohmann::json report = good;
        report[key] = value;
        return report;
    };
    const auto without = [&good](const char* key) {
        nlohmann::json report = good;
        report.erase(key);
        return report;
    };
    cases.push_back({"no schema number", without("schema")});
    // Only schema number 1 is accepted.
    cases.push_back({"another schema number", changed("schema", 2)});
    cases.push_back({"no result", without("result")});
    // Port 5 lies outside the range the schema allows; the tool likewise refuses `--port 5`.
    cases.push_back({"a port out of range", changed("port", 5)});
    cases.push_back({"an unknown field", changed("colour", "blue")});
    // Hex must be upper-case and made of whole bytes: "0a1b" and "0A1" are each refused.
    cases.push_back({"lower-case hex", changed("random", "0a1b")});
    cases.push_back({"an odd number of hex digits", changed("random", "0A1")});
    cases.push_back({"success without the command's field", without("random")});
    // `ok` true with a non-zero code contradicts itself.
    cases.push_back({"success with a failing code",
                     changed("result", {{"family", "random-info"}, {"code", 2}, {"text", "x"}})});
    cases.push_back({"success with a message", changed("message", "what?")});
    cases.push_back({"a failure without a message", changed("ok", false)});
    // Exit status 2 is a usage error and must carry the tool's own result family, so a PIN result
    // here is refused.
    nlohmann::json usage = changed("ok", false);
    usage["exit_status"] = 2;
    usage["message"] = "bad";
    usage["result"] = {{"family", "pin"}, {"code", 3}, {"text", "wrong PIN"}};
    cases.push_back({"a usage error that is not the tool's", usage});
    cases.push_back(
        {"a result without text", changed("result", {{"family", "random-info"}, {"code", 0}})});
    // "pin" alone is a partial command, which may appear only in a failed report.
    cases.push_back({"a partial command that succeeded", changed("command", "pin")});
    for (const Case& c : cases) {
        EXPECT_FALSE(ValidateJson(schema, c.report).empty()) << c.what << ": " << c.report.dump();
    }
}

// Fixture: an issued reader card on port 1 and an issued token card on port 2. It also prepares a
// signature, a PEM certificate and a token-encrypted file, so every command can be run both to
// succeed and to fail.
class ToolJson : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        schema_ = LoadSchema();
        NewCard(1, "reader");
        Issue(1, "Json Holder");
        NewCard(2, "token");
        Issue(2, "Json Token");
        Write("doc.txt", "a document\n");
        Write("changed.txt", "a document!\n");
        Write("short.bin", "0123456789");
        Write("garbage.txt", "not Base64 at all!\n");
        Ok({"sign", "doc.txt", "-o", "doc.sig"}, "", {{"TESSERA_PIN", kDefaultPin}});
        Ok({"cert", "read", "--pem", "-o", "card.pem"});
        // Encryption needs the token edition, so the card on port 2 makes `doc.enc` for the
        // decrypt cases.
        Ok({"--edition", "token", "-p", "2", "encrypt", "doc.txt", "-o", "doc.enc"});
    }

    // Runs one command with --json and checks its report against the schema and the run.
    nlohmann::json Report(const std::vector<std::string>& args, int status,
                          const std::string& command, const Tool::Env& env = {}) {
        std::vector<std::string> json_args = args;
        json_args.insert(json_args.begin(), "--json");
        const Outcome outcome = Run(json_args, "", env);
        // The label names the command line with `--json`, so a failure shows exactly what was run.
        const std::string what = Describe(json_args);
        EXPECT_EQ(outcome.status, status) << what << "\n" << outcome.err;
        const nlohmann::json report = ParseJson(outcome, what);
        const auto problems = ValidateJson(schema_, report);
        EXPECT_TRUE(problems.empty()) << what << "\n" << Lines(problems) << report.dump(2);
        EXPECT_EQ(report.value("command", "?"), command) << what;
        EXPECT_EQ(report.value("exit_status", -1), status) << what;
        // The default is the opposite of the expected value, so a missing `ok` fails.
        EXPECT_EQ(report.value("ok", status != 0), status == 0) << what;
        // Index 0 counts successes and index 1 counts failures for each command name; the last
        // loop of the test checks both.
        ++checked_[command][status == 0 ? 0 : 1];
        return report;
    }

    nlohmann::json schema_;
    std::map<std::string, std::array<int, 2>> checked_;
};

TEST_F(ToolJson, EveryCommandSucceedsAndFailsInTheDocumentedShape) {
    const Tool::Env pin = {{"TESSERA_PIN", kDefaultPin}};
    const Tool::Env token_cards = {};
    const std::vector<std::string> token = {"--edition", "token", "-p", "2"};
    const auto with_token = [&token](std::vector<std::string> args) {
        args.insert(args.begin(), token.begin(), token.end());
        return args;
    };

    Report({"identify"}, 0, "identify");
    // There is no card file on port 4, so the card failure gives status 1.
    Report({"-p", "4", "identify"}, 1, "identify");
    EXPECT_EQ(Report({"info"}, 0, "info")["certificate_fields"]["holder"], "Json Holder");
    Report({"-p", "4", "info"}, 1, "info");
    Report({"readers"}, 0, "readers");
    // A bogus reader name makes `readers` fail with status 1.
    Report({"readers"}, 1, "readers", {{"TESSERA_READER", "bogus"}});
    EXPECT_EQ(Report({"--version"}, 0, "--version")["library_edition"], "issuing");
    Report({"random", "16"}, 0, "random");
    Report({"random", "0"}, 2, "random");
    Report({"-p", "4", "random", "8"}, 1, "random");

    Report({"sign", "doc.txt"}, 0, "sign", pin);
    Report({"sign", "missing.txt"}, 2, "sign", pin);
    Report({"verify", "doc.txt", "-s", "doc.sig"}, 0, "verify");
    // A changed document against the old signature is a failure of the check itself, with status 1
    // and result code 580.
    EXPECT_EQ(Report({"verify", "changed.txt", "-s", "doc.sig"}, 1, "verify")["result"]["code"],
              580);
    Report(with_token({"encrypt", "doc.txt"}), 0, "encrypt");
    Report({"encrypt", "doc.txt"}, 2, "encrypt");
    Report(with_token({"decrypt", "doc.enc"}), 0, "decrypt");
    // `short.bin` has only 10 bytes, so decrypt refuses it as a usage error.
    Report(with_token({"decrypt", "short.bin"}), 2, "decrypt");

    Report({"cert", "read"}, 0, "cert read");
    // Port 3 has no card yet, so this fails with status 1.
    Report({"-p", "3", "cert", "read"}, 1, "cert read");
    Report({"cert", "pubkey"}, 0, "cert pubkey");
    Report({"cert", "pubkey", "--cert", "doc.txt"}, 2, "cert pubkey");
    Report({"cert", "show"}, 0, "cert show");
    Report({"cert", "show", "--cert", "doc.txt"}, 2, "cert show");
    Report({"cert", "check"}, 0, "cert check");
    const nlohmann::json early =
        Report({"cert", "check", "--at", "20000101000000"}, 1, "cert check");
    // For `cert check`, the report's result and its verdict must be the same object.
    EXPECT_EQ(early["result"], early["verdict"]);
    Report({"pem", "encode", "doc.txt"}, 0, "pem encode");
    Report({"pem", "encode", "missing.bin"}, 2, "pem encode");
    Report({"pem", "decode", "card.pem"}, 0, "pem decode");
    Report({"pem", "decode", "garbage.txt"}, 2, "pem decode");

    // PINs last among the card commands: they change the card.
    Report({"pin", "verify"}, 0, "pin verify", pin);
    const nlohmann::json wrong =
        Report({"pin", "verify"}, 1, "pin verify", {{"TESSERA_PIN", "00000000"}});
    EXPECT_EQ(wrong["result"]["family"], "pin");
    EXPECT_EQ(wrong["result"]["code"], 3);
    Report({"pin", "change"}, 0, "pin change",
           {{"TESSERA_PIN", kDefaultPin}, {"TESSERA_NEW_PIN", "11223344"}});
    // The same change a second time fails, because the PIN is already 11223344 and the default is
    // now wrong.
    Report({"pin", "change"}, 1, "pin change",
           {{"TESSERA_PIN", kDefaultPin}, {"TESSERA_NEW_PIN", "11223344"}});
    // Unlocking sets the PIN back to the default for any later use.
    Report({"pin", "unlock"}, 0, "pin unlock",
           {{"TESSERA_UNLOCK_CODE", kUnlockCode}, {"TESSERA_NEW_PIN", kDefaultPin}});
    Report({"pin", "unlock"}, 1, "pin unlock",
           {{"TESSERA_UNLOCK_CODE", "WRONG000"}, {"TESSERA_NEW_PIN", kDefaultPin}});

    // Issuing and formatting: a blank card on port 3.
    Ok({"card", "new", CardFile(3)});
    const Tool::Env unlock = {{"TESSERA_UNLOCK_CODE", kUnlockCode}};
    Report({"-p", "3", "issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem"}, 0, "issue", unlock);
    // A card that is already issued cannot be issued again; the failure comes from the issue
    // family.
    const nlohmann::json again = Report(
        {"-p", "3", "issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem"}, 1, "issue", unlock);
    EXPECT_EQ(again["result"]["family"], "issue");
    // The card on port 3 is now issued, so format fails; after `--force` makes the card file blank
    // again, format succeeds.
    Report({"-p", "3", "format"}, 1, "format");
    Ok({"card", "new", "--force", CardFile(3)});
    Report({"-p", "3", "format"}, 0, "format");

    Report({"demo"}, 0, "demo");
    Report({"--edition", "token", "demo"}, 2, "demo");
    Report({"card", "new", CardFile(4)}, 0, "card new");
    // The card file already exists, so the second `card new` is a usage error.
    Report({"card", "new", CardFile(4)}, 2, "card new");
    Report({"card", "show", CardFile(4)}, 0, "card show");
    Report({"card", "show", "missing.card"}, 2, "card show");

    // Command lines that cannot be read: no edition or port is chosen.
    for (const auto& [args, command] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"frobnicate"}, ""},
             {{}, ""},
             {{"pin"}, "pin"},
             {{"--port", "5", "identify"}, "identify"}}) {
        // When the command line cannot be read, `command` holds only the words that were
        // understood (empty for none), and `edition` and `port` are null.
        const nlohmann::json report = Report(args, 2, command);
        EXPECT_TRUE(report["edition"].is_null()) << report.dump();
        EXPECT_TRUE(report["port"].is_null()) << report.dump();
    }

    // Every command of the tool is seen both ways.
    for (const char* command :
         {"readers",     "identify",  "info",       "random",     "pin verify", "pin change",
          "pin unlock",  "sign",      "verify",     "encrypt",    "decrypt",    "cert read",
          "cert pubkey", "cert show", "cert check", "pem encode", "pem decode", "issue",
          "format",      "demo",      "card new",   "card show"}) {
        // `checked_` is filled only by `Report`, so a command named here but never reported shows
        // up as never having succeeded or failed.
        EXPECT_GE(checked_[command][0], 1) << command << " never succeeded";
        EXPECT_GE(checked_[command][1], 1) << command << " never failed";
    }
}

TEST_F(ToolJson, SuccessResultIsTheFamilysZeroAndFailureCarriesTheMessage) {
    const nlohmann::json sign =
        Report({"sign", "doc.txt"}, 0, "sign", {{"TESSERA_PIN", kDefaultPin}});
    EXPECT_EQ(sign["result"]["family"], "sign");
    EXPECT_EQ(sign["result"]["code"], 0);
    // Without `--edition` and `-p`, the report shows the issuing edition and port 1.
    EXPECT_EQ(sign["edition"], "issuing");
    EXPECT_EQ(sign["port"], 1);
    const nlohmann::json token =
        Report({"--edition", "token", "-p", "2", "identify"}, 0, "identify");
    EXPECT_EQ(token["edition"], "token");
    EXPECT_EQ(token["port"], 2);
    EXPECT_EQ(token["kind"], 200);
    const nlohmann::json usage = Report({"sign", "missing.txt"}, 2, "sign");
    // A usage error carries the tool's own family, and its result text is the message itself.
    EXPECT_EQ(usage["result"]["family"], "tool");
    EXPECT_NE(usage["message"].get<std::string>().find("missing.txt"), std::string::npos);
    EXPECT_EQ(usage["result"]["text"], usage["message"]);
}

}  // namespace
}  // namespace tessera::tool_test
