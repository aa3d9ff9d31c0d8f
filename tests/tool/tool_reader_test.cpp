// What the tool learns from the reader library beside the product: why a port does not open,
// the PIN tries the card's answers tell of, the readers and the backend; the hints that keep the
// port and edition given; issuing that checks its CA before the card is touched and can hand the
// holder's PIN to the card.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Tessera_Results.h"
#include "tool_fixture.h"

#ifndef TESSERA_PROJECT_VERSION
#error "the build gives TESSERA_PROJECT_VERSION"
#endif

namespace tessera::tool_test {
namespace {

// Reads the build folder from TESSERA_BUILD_DIR; the fault double and the library path the version
// test expects are found under it.
std::string BuildDir() {
    return std::getenv("TESSERA_BUILD_DIR");
}

// Adds to the shared fixture a way to make a card busy from outside the tool under test, by
// holding the lock file that sits beside a virtual card file.
class ToolReader : public ToolTest {
  protected:
    // Holds the virtual card on a port as another process does: the lock beside its card file.
    pid_t HoldCardElsewhere(int port) {
        // The lock path is the card file's path with ".lock" appended.
        const std::string lock = CardFile(port) + ".lock";
        // The child runs flock, which takes the lock and keeps it while sleep runs for up to 60
        // seconds; if exec fails, the child leaves at once with 127.
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);  // a group of its own, so that flock and its sleep end together
            execlp("flock", "flock", lock.c_str(), "sleep", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent sets the group as well, so the group exists whichever side runs first, and
        // EndHolder's group signal cannot miss it.
        setpgid(pid, pid);
        // Taken once a non-blocking try fails.
        for (int i = 0; i < 200; ++i) {
            if (!RunProgram({"flock", "-n", lock, "true"}, work_.path())) {
                return pid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // On timeout the pid is still returned, so the caller can end the child.
        ADD_FAILURE() << "flock did not take " << lock;
        return pid;
    }

    // Signals the whole process group (negative pid), so flock and its sleep both end and the lock
    // is released, then reaps flock so no zombie is left.
    static void EndHolder(pid_t pid) {
        kill(-pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

// One way for a port to fail to open: the tool's arguments, the extra environment and the pieces
// its error must contain.
struct OpenCase {
    std::string what;
    std::vector<std::string> args;
    Tool::Env env;
    std::vector<std::string> says;  // parts of the message, in any order
};

TEST_F(ToolReader, APortThatDoesNotOpenSaysWhy) {
    // COM1: damaged (a byte of the card data changed), COM2: not a card file, COM3: a folder
    // where the card file belongs, COM4: no card file.
    NewCard(1, "reader");
    // Changes the third-last character of the card file to '2' if it was '1' and to '1' otherwise,
    // so the byte always differs and the file's checksum no longer matches.
    std::string card = ReadText(CardFile(1));
    card[card.size() - 3] = card[card.size() - 3] == '1' ? '2' : '1';
    WriteText(CardFile(1), card);
    // Port 2 gets text that is not a card file, and port 3 gets a folder in the card file's place.
    WriteText(CardFile(2), "these are not the droids you are looking for\n");
    std::filesystem::create_directories(CardFile(3));

    // Port 1 is the one used when no -p is given, as the damaged case shows. The last two cases
    // point PCSCLITE_CSOCK_NAME at a socket that does not exist, so the PC/SC service cannot be
    // reached; the last one picks a reader by name without setting TESSERA_READER.
    const std::vector<OpenCase> cases = {
        {"damaged", {"info"}, {}, {"checksum mismatch", "the card file is damaged", "card new"}},
        {"not a card file",
         {"-p", "2", "identify"},
         {},
         {"not a virtual card file", CardFile(2), "tessera-tool -p 2 card new"}},
        {"unreadable", {"-p", "3", "info"}, {}, {CardFile(3), "a file you can read"}},
        {"missing",
         {"--edition", "token", "-p", "4", "info"},
         {},
         {"no such card file", "tessera-tool --edition token -p 4 card new " + CardFile(4)}},
        {"unknown backend",
         {"identify"},
         {{"TESSERA_READER", "serial"}},
         {"TESSERA_READER=serial", "unknown reader backend", "virtual, pcsc or pcsc:"}},
        {"no PC/SC service",
         {"info"},
         {{"TESSERA_READER", "pcsc"}, {"PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm"}},
         {"cannot reach the PC/SC service", "start the PC/SC service"}},
        {"no PC/SC service, reader by name",
         {"--reader", "Virtual PCD 00 00", "identify"},
         {{"PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm"}},
         {"the reader \"Virtual PCD 00 00\"", "cannot reach the PC/SC service"}},
    };
    for (const OpenCase& c : cases) {
        // Input is empty, so no prompt can be answered; each case must exit with 1 and carry the
        // library's text for session result 2.
        const Outcome outcome = Run(c.args, "", c.env);
        EXPECT_EQ(outcome.status, 1) << c.what << "\n" << outcome.err;
        EXPECT_NE(outcome.err.find(Tessera_ResultText(TESSERA_FAMILY_SESSION, 2)),
                  std::string::npos)
            << c.what << "\n"
            << outcome.err;
        // The message parts may appear in any order, so each one is looked up on its own.
        for (const std::string& part : c.says) {
            EXPECT_NE(outcome.err.find(part), std::string::npos)
                << c.what << ": no \"" << part << "\" in\n"
                << outcome.err;
        }
        // The hint for a card file that is missing is not given for the other reasons.
        if (c.what != "missing") {
            EXPECT_EQ(outcome.err.find("is there a card file"), std::string::npos) << c.what << "\n"
                                                                                   << outcome.err;
        }
    }

    // A card another process holds: busy, after the reader library's second of waiting.
    NewCard(4, "reader");
    // Port 4 now gets a real card, so only the lock held by the other process keeps it from
    // opening.
    const pid_t holder = HoldCardElsewhere(4);
    // With --json, the reply also carries the busy message in its "message" field, which is
    // checked below.
    const Outcome busy = Run({"--json", "-p", "4", "info"});
    // The holder ends before the checks, so the lock is free for the identify below even if an
    // expectation fails.
    EndHolder(holder);
    EXPECT_EQ(busy.status, 1) << busy.err;
    EXPECT_NE(busy.err.find("card busy"), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("another program is using the card"), std::string::npos) << busy.err;
    EXPECT_NE(ParseJson(busy, "busy")["message"].get<std::string>().find("card busy"),
              std::string::npos);
    // With the lock released, the same port opens again.
    Ok({"-p", "4", "identify"});
}

TEST_F(ToolReader, AReaderLibraryWithoutTheReasonGetsTheGeneralHint) {
    // The fault double forwards the six entry points only.
    const Outcome outcome = Run({"-p", "3", "identify"}, "",
                                {{"LD_LIBRARY_PATH", BuildDir() + "/tests/doubles/faulty"}});
    // The double lacks the call that gives the reason. The tool therefore falls back to one hint
    // that covers both a missing card file on port 3 and a PC/SC service that is not running, and
    // it quotes no reason from the library.
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("is there a card file " + CardFile(3)), std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("tessera-tool -p 3 card new"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("PC/SC service running"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("the reader library says"), std::string::npos) << outcome.err;
}

TEST_F(ToolReader, PinTriesFromTheCardsAnswers) {
    NewCard(1, "reader");
    // A card that has only been made reports no PIN try count; once issued, it reports 3.
    const nlohmann::json blank = OkJson({"info"});
    EXPECT_FALSE(blank.contains("pin_tries_left")) << blank.dump();
    Issue(1, "Tries Holder");
    EXPECT_EQ(OkJson({"info"})["pin_tries_left"], 3);

    // A wrong PIN; every run with it uses up one try.
    const Tool::Env wrong = {{"TESSERA_PIN", "00000000"}};
    struct Step {
        int left;
        std::string says;
    };
    // Three wrong verifies in a row take the count from 3 to 2, 1 and 0, with the singular "try"
    // at 1 and a blocked message at 0.
    for (const Step& step : std::vector<Step>{{2, "has 2 tries left before it is blocked"},
                                              {1, "has 1 try left before it is blocked"},
                                              {0, "the PIN is blocked now"}}) {
        const Outcome text = Run({"pin", "verify"}, "", wrong);
        EXPECT_EQ(text.status, 1);
        EXPECT_NE(text.err.find(step.says), std::string::npos) << text.err;
        if (step.left > 0) {
            // info asks without using a try, so the count holds.
            const nlohmann::json info = OkJson({"info"});
            EXPECT_EQ(info["pin_tries_left"], step.left);
            // The text form of info shows the same count, e.g. "1 try left" after the second wrong
            // PIN.
            EXPECT_NE(Ok({"info"}).out.find(step.left == 1 ? "1 try left" : "2 tries left"),
                      std::string::npos);
        } else {
            EXPECT_NE(text.err.find("\"tessera-tool pin unlock\" unblocks it"), std::string::npos)
                << text.err;
        }
    }
    // Once the PIN is blocked, even the right PIN fails, and the JSON reply still reports 0 tries.
    const Outcome blocked = Run({"--json", "pin", "verify"}, "", {{"TESSERA_PIN", kDefaultPin}});
    EXPECT_EQ(ParseJson(blocked, "blocked")["pin_tries_left"], 0);
    EXPECT_EQ(OkJson({"info"})["pin_tries_left"], 0);

    // A wrong unlock code with a new PIN. The unlock code keeps its own counter, which falls to 2
    // and then 1 across the two runs below.
    const Tool::Env bad_unlock = {{"TESSERA_UNLOCK_CODE", "WRONG000"},
                                  {"TESSERA_NEW_PIN", "11223344"}};
    const Outcome unlock = Run({"--json", "pin", "unlock"}, "", bad_unlock);
    EXPECT_EQ(unlock.status, 1);
    EXPECT_EQ(ParseJson(unlock, "wrong unlock code")["unlock_code_tries_left"], 2);
    EXPECT_NE(Run({"pin", "unlock"}, "", bad_unlock).err.find("unlock code has 1 try left"),
              std::string::npos);
    // The right unlock code sets the new PIN and gives the PIN back its three tries.
    Ok({"pin", "unlock"}, "",
       {{"TESSERA_UNLOCK_CODE", kUnlockCode}, {"TESSERA_NEW_PIN", "11223344"}});
    EXPECT_EQ(OkJson({"info"})["pin_tries_left"], 3);

    // Signing and changing with a wrong PIN, and the token edition through OrrinUsbToken.
    Write("doc", "data");
    // Signing and changing the PIN use up tries just as verify does: 3 becomes 2 and then 1.
    const Outcome sign = Run({"--json", "sign", "doc"}, "", wrong);
    EXPECT_EQ(ParseJson(sign, "sign with a wrong PIN")["pin_tries_left"], 2);
    const Outcome change = Run({"--json", "pin", "change"}, "",
                               {{"TESSERA_PIN", "00000000"}, {"TESSERA_NEW_PIN", "22334455"}});
    EXPECT_EQ(ParseJson(change, "change with a wrong PIN")["pin_tries_left"], 1);
    // The token edition works on the same card and takes the last try, and its unlock hint names
    // that edition.
    const Outcome token = Run({"--json", "--edition", "token", "sign", "doc"}, "", wrong);
    EXPECT_EQ(ParseJson(token, "token edition")["pin_tries_left"], 0);
    EXPECT_NE(token.err.find("tessera-tool --edition token pin unlock"), std::string::npos)
        << token.err;
}

TEST_F(ToolReader, HintsKeepThePortAndEdition) {
    NewCard(3, "reader");
    // The card is on port 3, so both the next-step hint and the success line must name port 3.
    const Outcome issued = Ok({"-p", "3", "issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem"}, "",
                              {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    EXPECT_NE(issued.out.find("\"tessera-tool -p 3 pin change\""), std::string::npos) << issued.out;
    EXPECT_NE(issued.out.find("The card on COM3 is issued"), std::string::npos) << issued.out;
    // Issuing the already issued card again with the issuing edition fails, and the error points
    // to the --issuer-code option.
    const Outcome again = Run({"--edition", "issuing", "-p", "3", "--card-dir", tool_.cards(),
                               "issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem"},
                              "", {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("--issuer-code"), std::string::npos) << again.err;
    // A step that fails says FAILED once, and the error below it says why.
    const Outcome no_card = Run({"-p", "2", "issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem"},
                                "", {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    // Port 2 has no card file here, so the first step fails. Its line in the output ends with
    // "FAILED (" and the reason, and the card-new hint keeps -p 2.
    EXPECT_EQ(no_card.status, 1);
    EXPECT_NE(no_card.out.find("Open the reader on COM2 ... FAILED ("), std::string::npos)
        << no_card.out;
    EXPECT_NE(no_card.err.find("tessera-tool -p 2 card new"), std::string::npos) << no_card.err;

    // --keep leaves the demo's folder in TMPDIR: the test's own, removed with it.
    std::filesystem::create_directories(File("tmp"));
    // TMPDIR points at a folder inside the work folder. The demo writes its cards to demo-cards,
    // and its closing hint repeats -p 2 and --card-dir.
    const Outcome demo = Ok({"-p", "2", "--card-dir", File("demo-cards"), "demo", "--keep"}, "",
                            {{"TMPDIR", File("tmp")}});
    EXPECT_NE(demo.out.find("tessera-tool -p 2 --card-dir " + File("demo-cards") + " info"),
              std::string::npos)
        << demo.out;
    // The demo made its card as COM2.card in the folder it was given.
    EXPECT_TRUE(Exists(File("demo-cards") + "/COM2.card"));
}

TEST_F(ToolReader, WordsAndNumbers) {
    NewCard(1, "reader");
    // The rejected counts are letters, zero, one above the 65536 limit, an exponent form and a
    // leading space; each is a usage error (status 2), and the message quotes the value back.
    for (const std::string bad : {"abc", "0", "65537", "1e3", " 5"}) {
        const Outcome outcome = Run({"random", bad});
        EXPECT_EQ(outcome.status, 2) << bad;
        EXPECT_NE(outcome.err.find("how many random bytes to draw, a whole number from 1 to 65536"),
                  std::string::npos)
            << outcome.err;
        EXPECT_NE(outcome.err.find("\"" + bad + "\""), std::string::npos) << outcome.err;
    }
    // The largest count works, and the reply holds 131072 characters for 65536 bytes, two per
    // byte.
    EXPECT_EQ(OkJson({"random", "65536"})["random"].get<std::string>().size(), 131072u);
    // A wait of one second, in the singular.
    const Outcome waited =
        Run({"issue", "--cert", "never.der", "--pubkey-out", "k.pem", "--wait", "1"}, "",
            {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    // Issuing with --cert never.der and --wait 1 fails with status 1; the message must say "1
    // second" in the singular, end its line there and name the format command.
    EXPECT_EQ(waited.status, 1);
    EXPECT_NE(waited.err.find("within 1 second\n"), std::string::npos) << waited.err;
    EXPECT_NE(waited.err.find("\"tessera-tool format\""), std::string::npos) << waited.err;
}

TEST_F(ToolReader, VersionNamesToolLibraryAndReader) {
    const Outcome text = Ok({"--version"});
    // rfind from position 0 checks that the output starts with the tool's name and the build's
    // version on a line of their own.
    EXPECT_EQ(text.out.rfind(std::string("tessera-tool ") + TESSERA_PROJECT_VERSION + "\n", 0), 0u)
        << text.out;
    // The text then names the library file from the build folder, its edition, the virtual reader
    // library and the folder where that backend keeps its card files.
    EXPECT_NE(text.out.find(BuildDir() + "/issuing/libTessera_Dozadu1.so"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("issuing edition"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("/readers/virtual/libtessera.so"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("virtual: card files COMn.card in " + tool_.cards()), std::string::npos)
        << text.out;

    // With the token edition and TESSERA_READER=pcsc, the JSON reply names the token library and a
    // backend whose name starts with pcsc.
    const nlohmann::json token =
        OkJson({"--edition", "token", "--version"}, {{"TESSERA_READER", "pcsc"}});
    EXPECT_EQ(token["version"], TESSERA_PROJECT_VERSION);
    EXPECT_EQ(token["library_edition"], "token");
    EXPECT_NE(token["reader_library"].get<std::string>().find("libOrrinUsbToken.so"),
              std::string::npos);
    EXPECT_EQ(token["reader_backend"].get<std::string>().rfind("pcsc", 0), 0u);
}

TEST_F(ToolReader, ReadersListsPortsWithCardAndKind) {
    // Ports 1 to 3 hold an issued reader card, a token and a file that is not a card. The list
    // must have four entries in port order, the fourth an empty port.
    NewCard(1, "reader");
    Issue(1, "Listed Holder");
    NewCard(2, "token");
    WriteText(CardFile(3), "not a card\n");
    const nlohmann::json listed = OkJson({"readers"});
    ASSERT_EQ(listed["readers"].size(), 4u) << listed.dump();
    const auto& readers = listed["readers"];
    EXPECT_EQ(readers[0]["port"], 1);
    EXPECT_EQ(readers[0]["card"], true);
    // The reader card reports kind 100 and the token kind 200; an empty port has no kind field at
    // all.
    EXPECT_EQ(readers[0]["kind"], 100);
    EXPECT_EQ(readers[1]["kind"], 200);
    EXPECT_EQ(readers[2]["state"], "unusable");
    EXPECT_NE(readers[2]["detail"].get<std::string>().find("not a virtual card file"),
              std::string::npos);
    EXPECT_EQ(readers[3]["state"], "empty");
    EXPECT_EQ(readers[3]["card"], false);
    EXPECT_FALSE(readers[3].contains("kind"));

    // In text form the kinds are given as words, not numbers.
    const Outcome text = Ok({"readers"});
    EXPECT_NE(text.out.find("reader card"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("USB token"), std::string::npos) << text.out;
    // Without a PC/SC service there is nothing to list, and the reason is given.
    const Outcome no_service =
        Run({"readers"}, "",
            {{"TESSERA_READER", "pcsc"}, {"PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm"}});
    EXPECT_EQ(no_service.status, 1);
    EXPECT_NE(no_service.err.find("cannot reach the PC/SC service"), std::string::npos)
        << no_service.err;
    // -p and --reader name the same thing two ways.
    EXPECT_EQ(Run({"-p", "2", "--reader", "Virtual PCD 00 00", "identify"}).status, 2);
}

// One way the CA can be wrong: the options after issue, the extra environment, the expected exit
// status and a piece of the error.
struct CaCase {
    std::string what;
    std::vector<std::string> options;
    Tool::Env env;
    int status;
    std::string says;
};

TEST_F(ToolReader, IssueChecksTheCaBeforeTheCardIsTouched) {
    // Three CAs are used: ca.key with ca.pem, another CA, and a self-signed one with a 2048-bit
    // RSA key. ca.key is also stored encrypted under the passphrase "secret words".
    ASSERT_TRUE(MakeCa("other", "Other CA"));
    ASSERT_TRUE(RunProgram({"openssl", "pkey", "-in", "ca.key", "-aes128", "-passout",
                            "pass:secret words", "-out", "ca-locked.key"},
                           work_.path()));
    ASSERT_TRUE(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                            "/CN=Big CA", "-keyout", "big.key", "-out", "big.pem"},
                           work_.path()));
    // The passphrase file ends in a newline, and the file: form below must still accept it.
    Write("pass.txt", "secret words\n");
    NewCard(1, "reader");
    // The card file as made, kept to show that no failing case wrote to the card.
    const std::string blank = ReadText(CardFile(1));
    const std::vector<CaCase> cases = {
        {"key of another CA",
         {"--ca-key", "other.key", "--ca-cert", "ca.pem"},
         {},
         2,
         "does not belong to the CA certificate"},
        {"encrypted key, no passphrase",
         {"--ca-key", "ca-locked.key", "--ca-cert", "ca.pem"},
         {},
         2,
         "is encrypted: give its passphrase with --ca-pass"},
        {"wrong passphrase",
         {"--ca-key", "ca-locked.key", "--ca-cert", "ca.pem", "--ca-pass", "env:CA_PASS"},
         {{"CA_PASS", "wrong words"}},
         2,
         "is the passphrase right?"},
        {"passphrase variable not set",
         {"--ca-key", "ca-locked.key", "--ca-cert", "ca.pem", "--ca-pass", "env:NO_SUCH_PASS"},
         {},
         2,
         "NO_SUCH_PASS is not set"},
        {"passphrase form",
         {"--ca-key", "ca.key", "--ca-cert", "ca.pem", "--ca-pass", "secret"},
         {},
         2,
         "env:VAR, file:PATH or pass:TEXT"},
        {"CA the library cannot check",
         {"--ca-key", "big.key", "--ca-cert", "big.pem"},
         {},
         2,
         "holds no 1024-bit RSA key"},
        {"no openssl",
         {"--ca-key", "ca.key", "--ca-cert", "ca.pem"},
         {{"PATH", "/nonexistent"}},
         1,
         "needs the openssl command"},
    };
    // Each case adds the unlock code, so only the CA is wrong. The checks fail with status 2,
    // except a missing openssl (PATH points at nothing), which fails with 1.
    for (const CaCase& c : cases) {
        std::vector<std::string> args = {"issue"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Tool::Env env = c.env;
        env["TESSERA_UNLOCK_CODE"] = kUnlockCode;
        const Outcome outcome = Run(args, "", env);
        EXPECT_EQ(outcome.status, c.status) << c.what << "\n" << outcome.err;
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << c.what << "\n" << outcome.err;
        // A file that is the same byte for byte shows that the checks ran before anything was
        // written to the card.
        EXPECT_EQ(ReadText(CardFile(1)), blank) << c.what << ": the card file changed";
    }

    // The locked key with its passphrase from a variable, then from a file.
    Ok({"issue", "--ca-key", "ca-locked.key", "--ca-cert", "ca.pem", "--ca-pass", "env:CA_PASS"},
       "", {{"TESSERA_UNLOCK_CODE", kUnlockCode}, {"CA_PASS", "secret words"}});
    // The passphrase variable issued port 1; port 2 gets a new card for the file form, and its
    // certificate is checked afterwards.
    NewCard(2, "reader");
    Ok({"-p", "2", "issue", "--ca-key", "ca-locked.key", "--ca-cert", "ca.pem", "--ca-pass",
        "file:pass.txt"},
       "", {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    Ok({"-p", "2", "cert", "check"});
    // A CA the library cannot check, when asked for all the same: issued, with a warning.
    NewCard(3, "reader");
    // --uncheckable-ca lets the 2048-bit CA through, and the refusal seen in the cases above
    // becomes a warning on standard error.
    const Outcome big =
        Ok({"-p", "3", "issue", "--ca-key", "big.key", "--ca-cert", "big.pem", "--uncheckable-ca"},
           "", {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    EXPECT_NE(big.err.find("warning: big.pem holds no 1024-bit RSA key"), std::string::npos)
        << big.err;
}

TEST_F(ToolReader, TheHoldersPinIsSetAtIssuing) {
    NewCard(1, "reader");
    // TESSERA_HOLDER_PIN gives the holder's PIN. The JSON reply says the PIN was set, and one of
    // its steps is titled for it.
    const nlohmann::json issued =
        OkJson({"issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem"},
               {{"TESSERA_UNLOCK_CODE", kUnlockCode}, {"TESSERA_HOLDER_PIN", "13572468"}});
    EXPECT_EQ(issued["holder_pin_set"], true);
    // All step titles are joined, one per line, so one search finds the title wherever it is.
    std::string titles;
    for (const auto& step : issued["steps"]) {
        titles += step["title"].get<std::string>() + "\n";
    }
    EXPECT_NE(titles.find("Set the holder's PIN"), std::string::npos) << titles;
    // After issuing with a holder's PIN, the default PIN no longer verifies, but the holder's PIN
    // does.
    EXPECT_EQ(Run({"pin", "verify"}, "", {{"TESSERA_PIN", kDefaultPin}}).status, 1)
        << "the default PIN does not open the card";
    Ok({"pin", "verify"}, "", {{"TESSERA_PIN", "13572468"}});

    Write("holder.pin", "24681357\n");
    NewCard(2, "reader");
    // In the file form the PIN is read from holder.pin, with its trailing newline, and it must
    // never be printed in the output.
    const Outcome from_file = Ok({"-p", "2", "issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem",
                                  "--holder-pin-file", "holder.pin"},
                                 "", {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    EXPECT_EQ(from_file.out.find("24681357"), std::string::npos) << from_file.out;
    EXPECT_NE(from_file.out.find("issued with the holder's PIN"), std::string::npos)
        << from_file.out;
    Ok({"-p", "2", "pin", "verify"}, "", {{"TESSERA_PIN", "24681357"}});
    // A holder's PIN of the wrong length is refused before the card is touched.
    NewCard(3, "reader");
    const std::string blank = ReadText(CardFile(3));
    // A four-digit holder's PIN is a usage error (status 2), and the card file stays as made.
    const Outcome short_pin =
        Run({"-p", "3", "issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem"}, "",
            {{"TESSERA_UNLOCK_CODE", kUnlockCode}, {"TESSERA_HOLDER_PIN", "1234"}});
    EXPECT_EQ(short_pin.status, 2);
    EXPECT_EQ(ReadText(CardFile(3)), blank);
}

}  // namespace
}  // namespace tessera::tool_test
