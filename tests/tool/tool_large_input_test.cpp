// The data of sign and verify: mapped from a file or read from a pipe, the same signature either
// way, and anything the library's 32-bit lengths cannot carry refused, never cut short.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "tool_fixture.h"

namespace tessera::tool_test {
namespace {

class ToolLargeInput : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        NewCard(1, "reader");
        Issue(1, "Large Input");
    }

    // A file of `size` bytes that takes no disk: a hole, read as zeros.
    void Sparse(const std::string& name, uint64_t size) {
        ASSERT_TRUE(RunProgram({"truncate", "-s", std::to_string(size), name}, work_.path()));
        ASSERT_EQ(std::filesystem::file_size(File(name)), size);
    }
};

TEST_F(ToolLargeInput, SmallDataSignTheSameFromAFileAPipeAndARedirection) {
    std::string data;
    for (int i = 0; i < 300000; ++i) {
        data += static_cast<char>((i * 131 + i / 7) & 0xFF);
    }
    Write("data.bin", data);
    const Tool::Env pin = {{"TESSERA_PIN", kDefaultPin}};
    const Outcome from_file = Ok({"sign", "data.bin"}, "", pin);
    ASSERT_EQ(from_file.out.size(), 257u) << from_file.out;
    const Outcome redirected = Ok({"sign"}, data, pin);  // standard input is a regular file
    const Outcome piped = tool_.RunPiped({"sign"}, data, pin);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(redirected.out, from_file.out);
    EXPECT_EQ(piped.out, from_file.out);
    // And they verify from each source, against each other.
    Write("data.sig", from_file.out);
    Ok({"verify", "data.bin", "-s", "data.sig"});
    EXPECT_EQ(tool_.RunPiped({"verify", "-s", "data.sig"}, data).status, 0);
    const Outcome changed = tool_.RunPiped({"verify", "-s", "data.sig"}, data + "x");
    EXPECT_EQ(changed.status, 1) << changed.err;
    // Empty data are refused from a pipe as from a file.
    const Outcome empty = tool_.RunPiped({"sign"}, "", pin);
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("empty"), std::string::npos) << empty.err;
}

TEST_F(ToolLargeInput, DataBeyondThirtyTwoBitLengthsAreRefusedWithoutBeingRead) {
    const uint64_t kLimit = 0xFFFFFFFFull;
    const Tool::Env pin = {{"TESSERA_PIN", kDefaultPin}};
    for (const uint64_t size : {kLimit + 1, kLimit + 4097, uint64_t(1) << 33}) {
        Sparse("huge.bin", size);
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"sign", "huge.bin"}, {"verify", "huge.bin", "-s", std::string(256, '0')}}) {
            const auto start = std::chrono::steady_clock::now();
            const Outcome outcome = Run(args, "", pin);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(outcome.status, 2) << Describe(args) << "\n" << outcome.err;
            EXPECT_NE(outcome.err.find("it has " + std::to_string(size) + " bytes"),
                      std::string::npos)
                << outcome.err;
            EXPECT_NE(outcome.err.find("at most 4294967295 bytes"), std::string::npos)
                << outcome.err;
            EXPECT_TRUE(outcome.out.empty()) << outcome.out;
            // Refused from its size: 4 GiB would take far longer to read.
            EXPECT_LT(took, std::chrono::seconds(5)) << Describe(args);
        }
        // Standard input redirected from the file is the file itself, refused the same way.
        std::filesystem::remove(File("huge.in"));
        std::filesystem::create_symlink(File("huge.bin"), File("huge.in"));
        const Outcome redirected = tool_.Wait(tool_.Start({"sign"}, "huge", pin), "huge");
        EXPECT_EQ(redirected.status, 2) << redirected.err;
        EXPECT_NE(redirected.err.find("standard input: it has " + std::to_string(size)),
                  std::string::npos)
            << redirected.err;
    }
    // The card was never asked: its PIN tries are untouched and it still signs.
    Write("small.txt", "small\n");
    Ok({"sign", "small.txt"}, "", pin);
}

}  // namespace
}  // namespace tessera::tool_test
