// A work folder with a card folder, a system folder and a test CA, and the checks every run of
// the tool must pass.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tool_runner.h"

namespace tessera::tool_test {

// Passed in TESSERA_PIN to every sign, and the cards made with card new are expected to accept it.
inline constexpr char kDefaultPin[] = "64972053";
// Passed in TESSERA_UNLOCK_CODE to every issue.
inline constexpr char kUnlockCode[] = "UNLOCK42";

// Whatever happens, the tool ends with 0, 1 or 2 and says nothing of a crash.
inline void ExpectClean(const Outcome& outcome, const std::string& what) {
    // Any other status is reported along with the standard error text.
    EXPECT_TRUE(outcome.status == 0 || outcome.status == 1 || outcome.status == 2)
        << what << ": exit status " << outcome.status << "\n"
        << outcome.err;
    // Any of these strings on standard error marks an uncaught exception, an abort, a crash or a
    // sanitizer report.
    for (const char* sign : {"terminate called", "what():", "Aborted", "Segmentation",
                             "AddressSanitizer", "runtime error:", "core dumped"}) {
        EXPECT_EQ(outcome.err.find(sign), std::string::npos) << what << ":\n" << outcome.err;
    }
}

// On bad JSON it records a failure and returns an empty object. Callers that index into the result
// then fail on their comparisons instead of throwing.
inline nlohmann::json ParseJson(const Outcome& outcome, const std::string& what) {
    try {
        return nlohmann::json::parse(outcome.out);
    } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << what << ": not JSON (" << e.what() << "):\n" << outcome.out;
        return nlohmann::json::object();
    }
}

class ToolTest : public ::testing::Test {
  protected:
    // work_ is named after the running test, and tool_ takes its path. Declaring work_ before
    // tool_ guarantees work_ is built first.
    ToolTest()
        : work_(::testing::UnitTest::GetInstance()->current_test_info()->name()),
          tool_(work_.path()) {}

    // Every test starts with ca.key and ca.pem in the work folder and their DER form as casign.cer
    // in the tool's system folder.
    void SetUp() override {
        ASSERT_TRUE(MakeCa("ca", "Tessera Test CA"));
        // casign.cer through the tool itself: PEM to DER with the library's decoder.
        Ok({"pem", "decode", "ca.pem", "-o", tool_.system() + "/casign.cer"});
    }

    // A self-signed 1024-bit RSA CA with SHA-1, as the library checks against.
    bool MakeCa(const std::string& stem, const std::string& name) {
        // Returns false if openssl fails. stem.key and stem.pem are written to the work folder.
        return RunProgram(
            {"openssl", "req", "-x509", "-newkey", "rsa:1024", "-sha1", "-nodes", "-days", "3650",
             "-subj", "/CN=" + name, "-keyout", stem + ".key", "-out", stem + ".pem"},
            work_.path());
    }

    // Every run is checked for a clean end, whatever its status.
    Outcome Run(const std::vector<std::string>& args, const std::string& input = "",
                const Tool::Env& extra = {}) {
        Outcome outcome = tool_.Run(args, input, extra);
        ExpectClean(outcome, Describe(args));
        return outcome;
    }

    // Like Run, but also demands exit status 0.
    Outcome Ok(const std::vector<std::string>& args, const std::string& input = "",
               const Tool::Env& extra = {}) {
        Outcome outcome = Run(args, input, extra);
        EXPECT_EQ(outcome.status, 0) << Describe(args) << "\n" << outcome.err;
        return outcome;
    }

    // Puts --json first, demands exit 0 and requires an ok field equal to true. A missing ok field
    // counts as false.
    nlohmann::json OkJson(std::vector<std::string> args, const Tool::Env& extra = {}) {
        args.insert(args.begin(), "--json");
        const Outcome outcome = Ok(args, "", extra);
        nlohmann::json json = ParseJson(outcome, Describe(args));
        EXPECT_EQ(json.value("ok", false), true) << Describe(args);
        return json;
    }

    // The default issuer code serves the tests that never re-issue.
    void NewCard(int port, const std::string& kind, const std::string& issuer_code = "00000000") {
        Ok({"card", "new", CardFile(port), "--kind", kind, "--issuer-code", issuer_code});
    }

    // Port 3, for example, maps to the cards folder's COM3.card.
    std::string CardFile(int port) const {
        return tool_.cards() + "/COM" + std::to_string(port) + ".card";
    }

    // Issues with the test CA and the unlock code. more appends options such as --object or
    // --issuer-code.
    void Issue(int port, const std::string& holder, const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"-p",     std::to_string(port), "issue",  "--ca-key",
                                         "ca.key", "--ca-cert",          "ca.pem", "--holder",
                                         holder};
        args.insert(args.end(), more.begin(), more.end());
        Ok(args, "", {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    }

    // Names are resolved inside the work folder.
    std::string File(const std::string& name) const { return work_ / name; }
    std::string Read(const std::string& name) const { return ReadText(work_ / name); }
    void Write(const std::string& name, const std::string& text) const {
        WriteText(work_ / name, text);
    }

    // Rebuilds the command line for failure messages, so {"info"} gives "tessera-tool info".
    static std::string Describe(const std::vector<std::string>& args) {
        std::string text = "tessera-tool";
        for (const std::string& a : args) {
            text += " " + a;
        }
        return text;
    }

    TempFolder work_;
    Tool tool_;
};

}  // namespace tessera::tool_test
