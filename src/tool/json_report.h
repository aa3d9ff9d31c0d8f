// The one JSON object a command prints with --json, the same shape for success and failure
// (docs/tessera-tool.md, OUTPUT; docs/tessera-tool-report.schema.json).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tessera::tool {

class Context;

// Raised when the shape changes in a way a script that reads it would notice.
inline constexpr int kJsonSchemaVersion = 1;

// The family of results that are the tool's own, not a library function's: code 0 done,
// 1 failed, 2 usage error.
inline constexpr char kToolFamily[] = "tool";

// What ended the command: nothing (success), or a failure with its message, its exit status
// and, when a library function's result code was the cause, that code and its family.
struct Outcome {
    int exit_status = 0;
    std::string message;
    std::optional<int32_t> family;
    std::optional<int32_t> code;
};

// `parsed` is false when the command line could not be read: edition and port are then null.
nlohmann::ordered_json JsonReport(const Context& context, bool parsed, const Outcome& outcome);

}  // namespace tessera::tool
