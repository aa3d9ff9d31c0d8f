// The PC/SC test environment: the private pcscd that scripts/pcsc-env.sh starts as a CTest
// fixture, virtual cards served into its vpcd readers, and the reader libraries over it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessera::pcsc_test {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// The reason the PC/SC fixture is not there, or nullopt when it runs.
std::optional<std::string> Unavailable();
bool InCi();

// Skips the test when the fixture is not there; under CI=true that is a failure instead.
#define TESSERA_REQUIRE_PCSC()                                                \
    do {                                                                      \
        if (const auto reason = ::tessera::pcsc_test::Unavailable()) {        \
            if (::tessera::pcsc_test::InCi()) {                               \
                FAIL() << "PC/SC fixture missing under CI=true: " << *reason; \
            }                                                                 \
            GTEST_SKIP() << "PC/SC fixture missing: " << *reason;             \
        }                                                                     \
    } while (0)

std::string BuildDir();
std::string TempDir(const std::string& tag);
std::string ReaderName(int reader);  // 0: "Virtual PCD 00 00", 1: "Virtual PCD 00 01"

// `tessera-card serve` of one card file into vpcd reader 0 or 1, inside the fixture's network
// namespace.  Ends it (SIGTERM, then SIGKILL) when destroyed.
class ServedCard {
  public:
    ServedCard(std::string card_path, int reader);
    // Any card program, run inside the namespace with its output in log_path.
    ServedCard(std::vector<std::string> program, std::string log_path);
    ~ServedCard();
    ServedCard(const ServedCard&) = delete;
    ServedCard& operator=(const ServedCard&) = delete;

    void Signal(int signal) const;
    // Ends the process with the signal and reaps it; false when it outlived `timeout`.
    bool End(int signal, milliseconds timeout = milliseconds(15000));
    bool running() const { return pid_ > 0; }
    const std::string& log() const { return log_; }

  private:
    void Start(std::vector<std::string> program);

    std::string log_;
    pid_t pid_ = -1;
};

// Waits until pcscd reports a card (or none) in the reader; false at the timeout.
bool WaitForCard(int reader, bool present, milliseconds timeout = milliseconds(10000),
                 Bytes* atr = nullptr);

// The reader library's entry points, loaded from build/readers/virtual.
struct ReaderLibrary {
    int32_t (*open)(const char*) = nullptr;
    int32_t (*close)(int32_t) = nullptr;
    int32_t (*reset)(int32_t) = nullptr;
    int32_t (*icc_reset)(int32_t, uint8_t*, uint8_t*) = nullptr;
    int32_t (*apdu)(int32_t, uint32_t, const uint8_t*, uint8_t*, uint8_t*) = nullptr;

    struct Answer {
        int32_t sw = 0;
        Bytes data;
    };
    Answer Send(int32_t handle, const Bytes& command, uint8_t room = 200) const;
    Answer ResetCard(int32_t handle) const;
};
const ReaderLibrary& Tessera();

Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& bytes);

}  // namespace tessera::pcsc_test
