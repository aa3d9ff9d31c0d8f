// How the tool reports: result codes in words, the two kinds of failure and their exit
// statuses, and the human or JSON report of a command.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tessera::tool {

// Exit statuses: 0 success, 1 the card, a library or an outside program failed or gave a
// negative answer, 2 the command line or its input files cannot be used as given.
enum ExitStatus { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// The command line or an input cannot be used as given (exit status 2).
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The card, the library or an outside program failed (exit status 1).  When a result code is
// the cause, it is kept with its family so that the report can word it.
class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
    Failure(const std::string& what_failed, int32_t family, int32_t code,
            const std::string& hint = "");

    std::string what_failed;
    std::optional<int32_t> family;
    std::optional<int32_t> code;
};

// "1 second", "2 seconds": a number with the word for it in the right number.
std::string Count(long long n, const std::string& one, const std::string& many);

// "the card refused the PIN: ... (pin result 3)", with the status word for codes that are one.
std::string DescribeResult(int32_t family, int32_t code);
nlohmann::ordered_json ResultJson(int32_t family, int32_t code);

// Collects what a command reports.  In human mode lines go to standard output as they come; in
// JSON mode they are kept out of the way and the fields are printed as one object at the end.
class Report {
  public:
    explicit Report(bool json) : json_(json) {}

    bool json() const { return json_; }
    void Line(const std::string& text) const;
    nlohmann::ordered_json& data() { return data_; }

    // A step of a longer command: announced when it starts, finished with its outcome and the
    // time it took.
    void StepStart(const std::string& title);
    void StepDone(const std::string& outcome = "ok");
    // An empty outcome: the step failed, and the error that follows says why.
    void StepFailed(const std::string& outcome = "");
    bool InStep() const { return step_open_; }

  private:
    bool json_;
    nlohmann::ordered_json data_ = nlohmann::ordered_json::object();
    int step_number_ = 0;
    bool step_open_ = false;
    std::string step_title_;
    std::chrono::steady_clock::time_point step_start_;
    void FinishStep(bool ok, const std::string& outcome);
};

}  // namespace tessera::tool
