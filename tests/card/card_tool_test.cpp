// The tessera-card command: creating and describing card files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fixtures.h"
#include "support/temp_dir.h"
#include "tessera/card/card_file.h"

#ifndef TESSERA_CARD_TOOL
#error "the build names the tessera-card program"
#endif

namespace tessera::card::test {
namespace {

// Runs the tessera-card program through a shell and checks its new and show subcommands, plus
// serve's refusals, from outside: the exit status, the combined output and the card files left on
// disk. Tool builds one shell line, reads the child's output to the end and returns it with the
// status in a ToolRun. Each test owns a TempDir, so no card file is shared between tests. What the
// tool writes is read back with LoadCardFile, and input cards are built with SaveCardFile or
// EncodeCardFile from fixture images.
struct ToolRun {
    int exit_code = -1;
    std::string output;  // stdout and stderr
};

// The environment text goes before the quoted program path, so "NAME=value" sets a variable for
// the child only and "timeout 5" wraps the child in another command; 2>&1 merges stderr into the
// pipe. Arguments are passed as they are, so callers put single quotes around paths themselves.
ToolRun Tool(const std::string& arguments, const std::string& environment = "") {
    const std::string command =
        environment + " '" + std::string(TESSERA_CARD_TOOL) + "' " + arguments + " 2>&1";
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    // If the shell cannot be started, the result keeps exit_code -1 and empty output, which no
    // test expects.
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    size_t n = 0;
    // Reads in chunks of up to 4096 bytes until fread returns 0, which happens once the child's
    // output is closed.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A child ended by a signal reports -1. An exit through timeout's own status, such as 124, is
    // a normal exit and passes through unchanged.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(CardTool, NewCreatesTheFoldersOfItsPath) {
    TempDir dir;
    // Neither cards nor nested exists yet, so success shows that new made both folders.
    const std::string path = dir.File("cards/nested/COM1.card");
    const ToolRun run = Tool("new '" + path + "'");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NO_THROW(LoadCardFile(path));
    // A path under a file cannot be made: a clear failure, nothing written.
    const ToolRun blocked = Tool("new '" + path + "/COM2.card'");
    EXPECT_NE(blocked.exit_code, 0);
    EXPECT_NE(blocked.output.find("cannot create its folder"), std::string::npos) << blocked.output;
}

TEST(CardTool, NewWritesTheCardTheOptionsDescribe) {
    TempDir dir;
    struct Case {
        std::string options;
        CardKind kind;
        // For a random serial, only the check that the printed serial matches the stored one
        // applies.
        const char* serial;  // nullptr: random
        uint8_t card_state;
        uint8_t issuing_state;
        const char* issuer_code;
    };
    // With no options the card is a reader card with state 0, issuing state 1 and issuer code
    // "00000000". In the third case the serial is given in lower case and expected back in upper
    // case from Hex.
    const Case cases[] = {
        {"", CardKind::kReaderCard, nullptr, 0, 1, "00000000"},
        {"--kind token --serial 0011223344556677", CardKind::kUsbToken, "0011223344556677", 0, 1,
         "00000000"},
        {"--serial a0b1c2d3e4f5a6b7 --state 2", CardKind::kReaderCard, "A0B1C2D3E4F5A6B7", 2, 1,
         "00000000"},
        {"--issuing-state 4 --issuer-code ABCD1234", CardKind::kReaderCard, nullptr, 0, 4,
         "ABCD1234"},
        {"--issuing-state 8 --serial random", CardKind::kReaderCard, nullptr, 0, 8, "00000000"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = dir.File("card" + std::to_string(i++) + ".card");
        const ToolRun run = Tool("new '" + path + "' " + c.options);
        ASSERT_EQ(run.exit_code, 0) << c.options << "\n" << run.output;
        const CardImage image = LoadCardFile(path);
        EXPECT_EQ(image.kind, c.kind) << c.options;
        if (c.serial != nullptr) {
            EXPECT_EQ(Hex(Bytes(image.serial.begin(), image.serial.end())), c.serial);
        }
        // In every case the serial that was stored must appear in the output, so a random serial
        // can be learned from what the tool prints.
        EXPECT_NE(run.output.find(Hex(Bytes(image.serial.begin(), image.serial.end()))),
                  std::string::npos);
        EXPECT_EQ(image.card_state, c.card_state) << c.options;
        EXPECT_EQ(image.issuing_state, c.issuing_state) << c.options;
        EXPECT_EQ(Bytes(image.issuer_code.begin(), image.issuer_code.end()), Text(c.issuer_code));
        EXPECT_TRUE(image.files.empty());
        EXPECT_FALSE(image.issuing_key.has_value());
    }
    // card0 and card3 both got random serials without a seed, so equal values would show the
    // random source repeating.
    EXPECT_NE(LoadCardFile(dir.File("card0.card")).serial,
              LoadCardFile(dir.File("card3.card")).serial);
}

TEST(CardTool, NewRefusesBadOptionsAndExistingCards) {
    TempDir dir;
    const std::string existing = dir.File("COM1.card");
    ASSERT_EQ(Tool("new '" + existing + "'").exit_code, 0);
    const Bytes before = ReadBytes(existing);
    // A second new on an existing card exits 2 and leaves its bytes unchanged. With --force it is
    // overwritten, and the fresh random serial makes the bytes differ.
    EXPECT_EQ(Tool("new '" + existing + "'").exit_code, 2);
    EXPECT_EQ(ReadBytes(existing), before);
    EXPECT_EQ(Tool("new '" + existing + "' --force").exit_code, 0);
    EXPECT_NE(ReadBytes(existing), before);

    const std::string fresh = dir.File("COM2.card");
    // These are a serial that is too short or not hex, an unknown kind, issuer codes of 5 and 9
    // characters, out-of-range states and an unknown option. Each must exit 2 without creating the
    // file.
    for (const char* bad :
         {"--serial 0011", "--serial 00112233445566ZZ", "--kind smart", "--issuer-code SHORT",
          "--issuer-code TOOLONG99", "--state 5", "--issuing-state 256", "--bogus"}) {
        EXPECT_EQ(Tool("new '" + fresh + "' " + bad).exit_code, 2) << bad;
        EXPECT_FALSE(std::filesystem::exists(fresh)) << bad;
    }
    // No subcommand at all is also a usage error.
    EXPECT_EQ(Tool("").exit_code, 2);
}

TEST(CardTool, SeedMakesRandomSerialsReproducible) {
    TempDir dir;
    // The same seed in both runs must give the same random serial.
    ASSERT_EQ(Tool("new '" + dir.File("a.card") + "'", "TESSERA_CARD_SEED=fixed").exit_code, 0);
    ASSERT_EQ(Tool("new '" + dir.File("b.card") + "'", "TESSERA_CARD_SEED=fixed").exit_code, 0);
    EXPECT_EQ(LoadCardFile(dir.File("a.card")).serial, LoadCardFile(dir.File("b.card")).serial);
}

TEST(CardTool, ShowDescribesTheCardWithoutItsSecrets) {
    TempDir dir;
    const std::string path = dir.File("COM1.card");
    CardImage image = IssuedImage();
    // Setting key 02 to one try checks that show prints the stored count ("1 tries left") and not
    // a default.
    image.keys.at(0x02).tries_left = 1;
    SaveCardFile(path, image);
    const ToolRun run = Tool("show '" + path + "'");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    for (const char* expected :
         {"issuing state:   4", "file 1007  type 01  size 2048  written 1000",
          "file 1004  type 09  size 352  written 200", "file 1003  type 0B  size 352  written 0",
          "key 02  type 03  user PIN, 1 tries left", "key 0A  type 03  application PIN, 3 tries",
          "key 03  type 04  unlock code, 3 tries left", "key 06  type 01  PIN-change card key",
          "RSA 1024"}) {
        EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output;
    }
    // These values come from the fixture image, some as text and some as hex, plus the first 8
    // bytes of the private exponent. None of them may appear anywhere in show's output.
    std::vector<std::string> secrets = {
        "59173046",
        "64972053",
        "ISSUER42",
        "UECODE01",
        Hex(kUnlockCode),
        Hex(Text("59173046")),
        Hex(Text("64972053")),
        "4C2A9E0B7D13F568",
        Hex(Bytes(image.issuing_key->begin(), image.issuing_key->end())),
        Hex(Bytes(image.authentication_key->begin(), image.authentication_key->end())),
        Hex(Bytes(image.keys.at(0x06).value.begin(), image.keys.at(0x06).value.end())),
        Hex(Bytes(image.key_pair->private_exponent.begin(),
                  image.key_pair->private_exponent.begin() + 8)),
    };
    for (const std::string& secret : secrets) {
        EXPECT_EQ(run.output.find(secret), std::string::npos) << secret;
    }
}

TEST(CardTool, ShowRefusesADamagedCardAndLeavesIt) {
    TempDir dir;
    const std::string path = dir.File("COM1.card");
    Bytes damaged = EncodeCardFile(BlankImage());
    // Cutting the last 3 bytes must be reported as a checksum failure.
    damaged.resize(damaged.size() - 3);
    WriteBytes(path, damaged);
    const ToolRun run = Tool("show '" + path + "'");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.output.find("checksum"), std::string::npos) << run.output;
    // A refused card is left byte for byte as it was.
    EXPECT_EQ(ReadBytes(path), damaged);
    EXPECT_EQ(Tool("show '" + dir.File("missing.card") + "'").exit_code, 2);
}

TEST(CardTool, ShowRefusesAFifoWithoutWaitingForAWriter) {
    TempDir dir;
    const std::string path = dir.File("COM1.card");
    // Opening a FIFO for reading blocks until a writer appears, so show must reject it by its file
    // type before opening it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    // timeout(1) ends a tool stuck on the FIFO with exit code 124.
    const ToolRun run = Tool("show '" + path + "'", "timeout 5");
    // Finishing within 3 seconds, well under timeout's 5, shows the tool did not wait. Status 2
    // rather than 124 shows the tool ended the run itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_NE(run.output.find("not a regular file"), std::string::npos) << run.output;
}

// The exit statuses and messages of tessera-tool: 0 success, 1 the card or a service failed or
// said no, 2 the command line or a card file named on it cannot be used; every message is one
// line "tessera-card[ command]: ...", usage errors pointing to --help.
TEST(CardTool, ExitStatusAndMessagesFollowTesseraTool) {
    TempDir dir;
    const std::string card = dir.File("COM1.card");
    ASSERT_EQ(Tool("new '" + card + "'").exit_code, 0);
    WriteBytes(dir.File("text.card"), Text("not a card\n"));
    struct Case {
        std::string arguments;
        int status;
        std::string starts;  // how the output begins
        std::string says;
    };
    const std::vector<Case> cases = {
        {"", 2, "tessera-card: ", "a subcommand is needed: new, show, serve, readers"},
        {"frobnicate", 2, "tessera-card: ", "unknown subcommand \"frobnicate\""},
        {"new", 2, "tessera-card new: ", "--help"},
        {"new '" + card + "'", 2, "tessera-card new: ", "already exists"},
        {"new '" + dir.File("x.card") + "' --serial 12", 2, "tessera-card new: ", "16 hex"},
        {"new '" + dir.File("x.card") + "' --state 9", 2, "tessera-card new: ", "--help"},
        {"show '" + dir.File("missing.card") + "'", 2, "tessera-card show: ", "no such card"},
        {"show '" + dir.File("text.card") + "'", 2, "tessera-card show: ", "text.card"},
        {"serve '" + dir.File("missing.card") + "'", 2, "tessera-card serve: ", "no such card"},
        {"show '" + card + "' --bogus", 2, "tessera-card show: ", "--bogus"},
        {"--help", 0, "tessera-card: virtual smart cards", "Exit status"},
        {"--version", 0, "tessera-card ", "."},
    };
    for (const Case& c : cases) {
        const ToolRun run = Tool(c.arguments);
        EXPECT_EQ(run.exit_code, c.status) << c.arguments << "\n" << run.output;
        // rfind with position 0 matches only at the start, so this checks that the output begins
        // with the expected prefix.
        EXPECT_EQ(run.output.rfind(c.starts, 0), 0u) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
        if (c.status != 0) {
            // One line of message, no CLI11 footer.
            EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << c.arguments << run.output;
        }
    }
    // A card another process holds: the card said no, status 1.
    const auto hold = HoldCard(card, 0);
    const ToolRun busy = Tool("serve '" + card + "'");
    // Status 1, not 2, marks a refusal from the card rather than a bad command line.
    EXPECT_EQ(busy.exit_code, 1) << busy.output;
    EXPECT_NE(busy.output.find("card busy"), std::string::npos) << busy.output;
}

}  // namespace
}  // namespace tessera::card::test
