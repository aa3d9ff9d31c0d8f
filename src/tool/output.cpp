/*
 * Turns library result codes into words or JSON fields, and records the steps of a command with
 * their outcome and duration. Failure builds its message from DescribeResult, so the text names
 * the step, the result's words, its family and code, and any hint. Report always appends a record
 * per finished step to data_["steps"], and prints the step lines only in human mode. StepStart
 * closes a step still open as done before numbering the next one, and FinishStep does nothing when
 * no step is open, so a stray StepDone or StepFailed is harmless.
 */
#include "output.h"

#include <cstdio>
#include <iostream>

#include "Tessera_Results.h"

namespace tessera::tool {
namespace {

// A code counts as a status word only when its family passes status words and the code lies within
// the inclusive range.
bool IsStatusWord(int32_t family, int32_t code) {
    return Tessera_ResultFamilyPassesStatusWords(family) != 0 &&
           code >= TESSERA_STATUS_WORD_FIRST && code <= TESSERA_STATUS_WORD_LAST;
}

std::string StatusWordHex(int32_t code) {
    char text[8];
    // Four upper-case hex digits, zero padded; for example 0x9000 gives "9000" and 0x6A gives
    // "006A".
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(code));
    return text;
}

std::string Milliseconds(std::chrono::steady_clock::duration elapsed) {
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    char text[32];
    // Below 10 ms one decimal is kept, so 3.27 prints as "3.3 ms" and 12.6 as "13 ms".
    std::snprintf(text, sizeof text, ms < 10 ? "%.1f ms" : "%.0f ms", ms);
    return text;
}

}  // namespace

Failure::Failure(const std::string& failed_step, int32_t family_value, int32_t code_value,
                 const std::string& hint)
    : std::runtime_error(failed_step + ": " + DescribeResult(family_value, code_value) +
                         (hint.empty() ? "" : "\n  " + hint)),
      what_failed(failed_step),
      family(family_value),
      code(code_value) {}

std::string Count(long long n, const std::string& one, const std::string& many) {
    // Only exactly 1 takes the singular word, so 0 gives "0 seconds".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string DescribeResult(int32_t family, int32_t code) {
    std::string text = Tessera_ResultText(family, code);
    text += " (";
    text += Tessera_ResultFamilyName(family);
    text += " result " + std::to_string(code);
    if (IsStatusWord(family, code)) {
        text += ", status word " + StatusWordHex(code);
    }
    text += ")";
    return text;
}

nlohmann::ordered_json ResultJson(int32_t family, int32_t code) {
    nlohmann::ordered_json result = {{"family", Tessera_ResultFamilyName(family)},
                                     {"code", code},
                                     {"text", Tessera_ResultText(family, code)}};
    if (IsStatusWord(family, code)) {
        result["status_word"] = StatusWordHex(code);
    }
    return result;
}

void Report::Line(const std::string& text) const {
    if (!json_) {
        std::cout << text << "\n";
    }
}

void Report::StepStart(const std::string& title) {
    // A step left open is recorded as done with the default outcome "ok".
    if (step_open_) {
        StepDone();
    }
    ++step_number_;
    step_open_ = true;
    step_title_ = title;
    step_start_ = std::chrono::steady_clock::now();
    if (!json_) {
        std::cout << "[" << step_number_ << "] " << title << " ... " << std::flush;
    }
}

void Report::StepDone(const std::string& outcome) {
    FinishStep(true, outcome);
}

void Report::StepFailed(const std::string& outcome) {
    FinishStep(false, outcome);
}

void Report::FinishStep(bool ok, const std::string& outcome) {
    if (!step_open_) {
        return;
    }
    step_open_ = false;
    const auto elapsed = std::chrono::steady_clock::now() - step_start_;
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    // The JSON record is kept in human mode too; a failure with no outcome is stored as "failed",
    // and the milliseconds stay unrounded.
    data_["steps"].push_back({{"step", step_number_},
                              {"title", step_title_},
                              {"ok", ok},
                              {"outcome", outcome.empty() && !ok ? "failed" : outcome},
                              {"milliseconds", ms}});
    if (!json_) {
        // Done prints "ok (3.3 ms)". Failed with no outcome prints "FAILED (3.3 ms)". Failed with
        // one prints "FAILED: reason (3.3 ms)".
        std::cout << (ok                ? ""
                      : outcome.empty() ? "FAILED"
                                        : "FAILED: ")
                  << outcome << " (" << Milliseconds(elapsed) << ")\n"
                  << std::flush;
    }
}

}  // namespace tessera::tool
