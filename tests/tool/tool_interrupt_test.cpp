// demo keeps its CA's private key in a temporary folder: Ctrl-C, a termination request, a
// hang-up or a reader of its output that went away must not leave that folder behind, whichever
// step the demo is in (openssl making the CA included).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tool_fixture.h"

namespace tessera::tool_test {
namespace {

namespace fs = std::filesystem;

class ToolInterrupt : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        fs::create_directories(Temp());
    }

    // The demo's TMPDIR: whatever it leaves behind is seen here.
    std::string Temp() const { return work_ / "tmp"; }

    std::vector<std::string> Left() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(Temp())) {
            names.push_back(entry.path().string());
        }
        return names;
    }

    static std::string Join(const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& n : names) {
            text += "  " + n + "\n";
        }
        return text;
    }
};

// Waits until `file` holds `text` (up to 60 s); false when the program ended first.
bool WaitForText(const std::string& file, const std::string& text, pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (ReadText(file).find(text) != std::string::npos) {
            return true;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(ToolInterrupt, SignalsAtEveryStageOfTheDemoLeaveNoFolderBehind) {
    struct Point {
        std::string step;  // what the output shows when the signal is sent
        int signal_number;
    };
    // Steps: 1 card, 2 CA with openssl, 3 library, 4 casign.cer, 5-12 issuing (openssl x509 in
    // the middle), then the use of the card.
    const std::vector<Point> points = {
        {"[1] ", SIGINT},
        {"[2] ", SIGINT},
        {"[4] ", SIGINT},
        {"[6] ", SIGINT},
        {"[8] ", SIGTERM},
        {"[9] ", SIGHUP},
        {"[13] ", SIGINT},
        {"[16] ", SIGINT},
        // While the demo removes its folder at the end (or once it has ended).
        {"[24] ", SIGINT},
        {"[24] ", SIGTERM},
    };
    const size_t kAtTheEnd = 2;
    int interrupted = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const Point& point = points[i];
        const std::string tag = "demo" + std::to_string(i);
        const pid_t pid = tool_.Start({"demo"}, tag, {{"TMPDIR", Temp()}});
        const bool reached = WaitForText(work_ / (tag + ".out"), point.step, pid);
        if (reached) {
            ::kill(pid, point.signal_number);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const std::string what = "signal " + std::to_string(point.signal_number) + " at " +
                                 point.step + "\n" + ReadText(work_ / (tag + ".out")) +
                                 ReadText(work_ / (tag + ".err"));
        // Ended by the signal itself, as a shell expects of a program interrupted...
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), point.signal_number) << what;
            ++interrupted;
        } else {
            // ...or, when the signal came as it ended, having finished.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what;
        }
        const std::vector<std::string> left = Left();
        EXPECT_TRUE(left.empty()) << what << "\nleft behind:\n" << Join(left);
        for (const std::string& path : left) {
            fs::remove_all(path);
        }
    }
    EXPECT_GE(interrupted, static_cast<int>(points.size() - kAtTheEnd) - 1)
        << "the signals came too late";
}

TEST_F(ToolInterrupt, AReaderThatGoesAwayLeavesNoFolderBehind) {
    // The demo's output is a pipe whose reader stops after the first step is shown.
    const std::string tag = "piped";
    const std::string out = work_ / (tag + ".out");
    ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    const int reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const pid_t pid = tool_.Start({"demo"}, tag, {{"TMPDIR", Temp()}});
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);  // blocking reads from here on
    std::string seen;
    char buffer[256];
    while (seen.find("[3] ") == std::string::npos) {
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        seen.append(buffer, static_cast<size_t>(n));
    }
    ::close(reader);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << seen << ReadText(work_ / (tag + ".err"));
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    const std::vector<std::string> left = Left();
    EXPECT_TRUE(left.empty()) << "left behind:\n" << Join(left);
}

TEST_F(ToolInterrupt, KeepKeepsTheFolderAndAFinishedDemoRemovesIt) {
    Ok({"demo"}, "", {{"TMPDIR", Temp()}});
    EXPECT_TRUE(Left().empty()) << Join(Left());
    const nlohmann::json kept = OkJson({"demo", "--keep"}, {{"TMPDIR", Temp()}});
    EXPECT_TRUE(Exists(kept["folder"].get<std::string>()));
}

}  // namespace
}  // namespace tessera::tool_test
