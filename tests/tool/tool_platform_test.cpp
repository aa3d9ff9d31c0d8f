// The tool's platform layer: whole inputs from files and pipes, within a limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform.h"
#include "tool_runner.h"

namespace tessera::tool_test {
namespace {

namespace platform = tessera::tool::platform;

std::string Content(const platform::OpenedInput& opened) {
    if (opened.view == nullptr || opened.view->size() == 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(opened.view->data()),
                       static_cast<size_t>(opened.view->size()));
}

// Standard input replaced by a pipe that receives `text`, for one OpenInput("-").
platform::OpenedInput FromPipe(const std::string& text, uint64_t limit) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    std::thread writer([&text, fd = fds[1]] {
        size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    platform::OpenedInput opened = platform::OpenInput("-", limit);
    // A reader that stops early closes its end, so the writer ends too.
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    writer.join();
    return opened;
}

TEST(ToolPlatform, WholeInputsWithinTheLimitFromFilesAndPipes) {
    ::signal(SIGPIPE, SIG_IGN);
    TempFolder dir("platform");
    const std::string file = dir / "data";
    std::string big(3 << 20, 'x');
    big[0] = 'A';
    big.back() = 'Z';
    struct Case {
        std::string text;
        uint64_t limit;
        platform::OpenedInput::Status status;
    };
    using Status = platform::OpenedInput::Status;
    const std::vector<Case> cases = {
        {"", 10, Status::kOk},
        {"0123456789", 10, Status::kOk},         // exactly the limit
        {"0123456789A", 10, Status::kTooLarge},  // one byte more
        {big, big.size(), Status::kOk},          // more than one read from a pipe
        {big, big.size() - 1, Status::kTooLarge},
    };
    for (const Case& c : cases) {
        WriteText(file, c.text);
        const platform::OpenedInput mapped = platform::OpenInput(file, c.limit);
        EXPECT_EQ(mapped.status, c.status) << c.text.size() << " " << mapped.error;
        const platform::OpenedInput piped = FromPipe(c.text, c.limit);
        EXPECT_EQ(piped.status, c.status) << c.text.size() << " " << piped.error;
        if (c.status == Status::kOk) {
            EXPECT_EQ(Content(mapped), c.text);
            EXPECT_EQ(Content(piped), c.text);
        } else {
            EXPECT_EQ(mapped.size, c.text.size());  // a file's size is known
            EXPECT_EQ(piped.view, nullptr);
        }
    }
    // Standard input redirected from a file, read from where its descriptor stands.
    WriteText(file, "headerBODY");
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 6, SEEK_SET), 6);
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fd, STDIN_FILENO);
    const platform::OpenedInput rest = platform::OpenInput("-", 100);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(fd);
    EXPECT_EQ(Content(rest), "BODY");

    const platform::OpenedInput missing = platform::OpenInput(dir / "missing", 10);
    EXPECT_EQ(missing.status, Status::kError);
    EXPECT_FALSE(missing.error.empty());
    const platform::OpenedInput folder = platform::OpenInput(dir.path(), 10);
    EXPECT_EQ(folder.status, Status::kError);
    EXPECT_NE(folder.error.find("folder"), std::string::npos) << folder.error;
}

}  // namespace
}  // namespace tessera::tool_test
