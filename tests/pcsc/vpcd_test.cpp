// The card side of the vpcd link without a PC/SC service: the framing, the served card's
// answers to the driver's controls, and `tessera-card serve` against a stand-in for the driver
// on loopback (connect, answer, reconnect after a drop, leave while the card file is gone,
// stop on SIGTERM).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "fixtures.h"
#include "tessera/card/card_file.h"
#include "tessera/card/net.h"
#include "tessera/card/vpcd.h"

extern char** environ;

namespace tessera::card::test {
namespace {

using namespace std::chrono_literals;
namespace control = vpcd::control;

TEST(VpcdFrames, PayloadsSurviveAnyCuttingOfTheStream) {
    const Bytes a = H("01");
    const Bytes b = H("0084000008");
    Bytes big(300, 0x5A);
    Bytes stream;
    for (const Bytes* p : {&a, &b, static_cast<const Bytes*>(&big)}) {
        const Bytes f = vpcd::Frame(*p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    EXPECT_EQ(Hex(Bytes(stream.begin(), stream.begin() + 3)), "000101") << "big-endian length";
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, stream.size()}) {
        vpcd::FrameReader reader;
        std::vector<Bytes> got;
        for (size_t i = 0; i < stream.size(); i += chunk) {
            reader.Append(std::span(stream).subspan(i, std::min(chunk, stream.size() - i)));
            while (auto m = reader.Next()) {
                got.push_back(*m);
            }
        }
        ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(got[0], a);
        EXPECT_EQ(got[1], b);
        EXPECT_EQ(got[2], big);
    }
    EXPECT_THROW(vpcd::Frame(Bytes(65536, 0)), std::length_error);
    EXPECT_EQ(vpcd::Frame(Bytes(65535, 0)).size(), 65537u);
}

class TempFolder {
  public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tessera-vpcd-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp " + pattern);
        }
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;  // a folder left behind must not fail the test that passed
        std::filesystem::remove_all(path, ignored);
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

TEST(VpcdServedCard, ControlsReloadTheCardFileAndAnswerTheAtr) {
    TempFolder dir;
    const std::string path = dir.File("card");
    SaveCardFile(path, BlankImage(CardKind::kReaderCard));
    vpcd::ServedCard card(
        [&] { return std::make_unique<CardOs>(LoadCardFile(path), MakeSeededRandom("vpcd")); });
    const Bytes get_atr = {control::kGetAtr};
    EXPECT_EQ(Hex(*card.Handle(get_atr).payload), Hex(ResetData(BlankImage())))
        << "the ATR is there before the first power-on";
    EXPECT_FALSE(card.Handle(Bytes{control::kPowerOn}).payload);

    // A challenge, then a reset: the challenge is gone with the session.
    auto answer = card.Handle(H("0084000008"));
    ASSERT_EQ(answer.payload->size(), 10u);
    EXPECT_EQ(Hex(Bytes(answer.payload->end() - 2, answer.payload->end())), "9000");
    EXPECT_FALSE(card.Handle(Bytes{control::kReset}).payload);
    EXPECT_EQ(Hex(*card.Handle(H("00820000080102030405060708")).payload), "6985");

    // A card file replaced meanwhile answers from the next power-on.
    SaveCardFile(path, BlankImage(CardKind::kUsbToken));
    EXPECT_EQ(Hex(*card.Handle(get_atr).payload), Hex(ResetData(BlankImage())));
    card.Handle(Bytes{control::kPowerOff});
    card.Handle(Bytes{control::kPowerOn});
    EXPECT_EQ(Hex(*card.Handle(get_atr).payload), Hex(ResetData(BlankImage(CardKind::kUsbToken))));

    // Unknown controls are ignored; a card file that is gone takes the card out.
    EXPECT_FALSE(card.Handle(Bytes{0x09}).payload);
    EXPECT_FALSE(card.Handle(Bytes{0x09}).card_lost);
    ::unlink(path.c_str());
    const auto lost = card.Handle(Bytes{control::kReset});
    EXPECT_TRUE(lost.card_lost);
    EXPECT_NE(lost.note.find("card"), std::string::npos) << lost.note;
}

// `tessera-card serve` as a child process; the test plays the vpcd driver.
class ServeProcess {
  public:
    ServeProcess(const std::string& card, uint16_t port, const std::string& log) {
        std::vector<std::string> args = {TESSERA_CARD_TOOL, "serve", card, "--port",
                                         std::to_string(port)};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServeProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status after SIGTERM, or -1 when it did not end within 3 s.
    int Terminate() {
        ::kill(pid_, SIGTERM);
        return Wait();
    }
    // The exit status, or -1 when it did not end within 3 s.
    int Wait() {
        for (int i = 0; i < 300; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
};

// Sends one message and reads one answer (3 s at most).
std::optional<Bytes> Exchange(net::Connection& c, const Bytes& payload) {
    if (!c.WriteAll(vpcd::Frame(payload))) {
        return std::nullopt;
    }
    vpcd::FrameReader reader;
    for (int i = 0; i < 30; ++i) {
        Bytes in;
        const auto status = c.Read(in, 100);
        if (status == net::Connection::ReadStatus::kData) {
            reader.Append(in);
            if (auto m = reader.Next()) {
                return m;
            }
        } else if (status != net::Connection::ReadStatus::kTimeout) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool ClosedByPeer(net::Connection& c) {
    for (int i = 0; i < 30; ++i) {
        Bytes in;
        const auto status = c.Read(in, 100);
        if (status == net::Connection::ReadStatus::kClosed ||
            status == net::Connection::ReadStatus::kError) {
            return true;
        }
    }
    return false;
}

TEST(VpcdServe, AnswersReconnectsLeavesWithoutItsCardAndStopsOnSigterm) {
    TempFolder dir;
    const std::string path = dir.File("COM1.card");
    SaveCardFile(path, BlankImage(CardKind::kUsbToken));
    std::string error;
    auto driver = net::Listener::OnLoopback(0, error);
    ASSERT_TRUE(driver) << error;
    ServeProcess serve(path, driver->port(), dir.File("serve.log"));

    auto link = driver->Accept(5000);
    ASSERT_TRUE(link) << "serve did not connect";
    EXPECT_FALSE(Exchange(*link, {control::kPowerOn})) << "power-on has no answer";
    const auto atr = Exchange(*link, {control::kGetAtr});
    ASSERT_TRUE(atr);
    EXPECT_EQ(Hex(*atr), Hex(ResetData(BlankImage(CardKind::kUsbToken))));
    const auto challenge = Exchange(*link, H("0084000008"));
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->size(), 10u);
    EXPECT_EQ(Hex(*Exchange(*link, H("00EE0000"))), "6D00");

    // The driver drops the connection: serve comes back.
    link.reset();
    link = driver->Accept(5000);
    ASSERT_TRUE(link) << "serve did not reconnect";
    EXPECT_TRUE(Exchange(*link, {control::kGetAtr}));

    // The card file goes: at the next reset serve leaves, and stays away until it is back.
    const std::string kept = dir.File("kept");
    ASSERT_EQ(std::rename(path.c_str(), kept.c_str()), 0);
    link->WriteAll(vpcd::Frame(Bytes{control::kReset}));
    EXPECT_TRUE(ClosedByPeer(*link));
    EXPECT_FALSE(driver->Accept(700)) << "reconnected without a card";
    ASSERT_EQ(std::rename(kept.c_str(), path.c_str()), 0);
    link = driver->Accept(5000);
    ASSERT_TRUE(link) << "serve did not return with its card";

    EXPECT_EQ(serve.Terminate(), 0);
}

std::vector<std::string> LogLines(const std::string& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A driver that floods the card with empty messages gets one log line for the first and counts
// for the rest, and the counts add up to every message.
TEST(VpcdServe, RepeatedEventsAreCountedInsteadOfLoggedEachTime) {
    TempFolder dir;
    const std::string path = dir.File("COM1.card");
    SaveCardFile(path, BlankImage());
    std::string error;
    auto driver = net::Listener::OnLoopback(0, error);
    ASSERT_TRUE(driver) << error;
    const std::string log = dir.File("serve.log");
    ServeProcess serve(path, driver->port(), log);
    auto link = driver->Accept(5000);
    ASSERT_TRUE(link) << "serve did not connect";

    constexpr size_t kEmpty = 20000;
    const Bytes empty = vpcd::Frame(Bytes{});
    Bytes flood;
    for (size_t i = 0; i < kEmpty; ++i) {
        flood.insert(flood.end(), empty.begin(), empty.end());
    }
    ASSERT_TRUE(link->WriteAll(flood));
    // The answer to a command sent after them shows that serve has read every empty message.
    const auto challenge = Exchange(*link, H("0084000008"));
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->size(), 10u);
    EXPECT_FALSE(Exchange(*link, {control::kPowerOff}));
    EXPECT_EQ(serve.Terminate(), 0);

    const std::vector<std::string> lines = LogLines(log);
    std::ostringstream text;
    for (size_t i = 0; i < lines.size() && i < 20; ++i) {
        text << lines[i] << "\n";
    }
    EXPECT_LE(lines.size(), 8u) << text.str();
    const std::regex repeated(R"(empty message ignored \(repeated (\d+) more times\))");
    size_t counted = 0;
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, repeated)) {
            counted += std::stoul(match[1]);
        } else if (line.find("empty message ignored") != std::string::npos) {
            ++counted;
        }
    }
    EXPECT_EQ(counted, kEmpty) << text.str();
    // Other events still reach the log after the flood.
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "power off") != lines.end()) << text.str();
}

// serve holds its card for its whole run, as a process with an open reader handle does: a second
// serve of the same card ends at once as busy, and the card is free once the first has stopped.
TEST(VpcdServe, HoldsItsCardForTheWholeRun) {
    TempFolder dir;
    const std::string path = dir.File("COM1.card");
    SaveCardFile(path, BlankImage());
    std::string error;
    auto driver = net::Listener::OnLoopback(0, error);
    ASSERT_TRUE(driver) << error;
    ServeProcess first(path, driver->port(), dir.File("first.log"));
    auto link = driver->Accept(5000);
    ASSERT_TRUE(link) << "serve did not connect";

    const std::string log = dir.File("second.log");
    ServeProcess second(path, driver->port(), log);
    EXPECT_EQ(second.Wait(), 1);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("card busy"), std::string::npos) << text;

    EXPECT_EQ(first.Terminate(), 0);
    link.reset();
    ServeProcess third(path, driver->port(), dir.File("third.log"));
    EXPECT_TRUE(driver->Accept(5000)) << "the card is not free after the first serve stopped";
    EXPECT_EQ(third.Terminate(), 0);
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

TEST(VpcdServe, UnreadableCardFileIsRefusedAtTheStart) {
    TempFolder dir;
    const std::string log = dir.File("serve.log");
    ServeProcess serve(dir.File("missing.card"), 1, log);
    // A card file that is not there is the caller's mistake: exit status 2, as tessera-tool.
    EXPECT_EQ(serve.Wait(), 2);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("missing.card"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessera::card::test
