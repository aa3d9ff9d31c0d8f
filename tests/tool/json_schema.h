// A small JSON Schema checker for the tool's reports: the keywords the report schema uses
// (type, const, enum, properties, required, additionalProperties, items, minimum, maximum,
// minLength, pattern, allOf, anyOf, oneOf, not, if/then/else, and $ref into the same document).
// An unknown keyword is itself reported, so that the schema cannot say more than is checked.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tessera::tool_test {

// Each problem as "<path>: <what>"; empty when `instance` satisfies `schema`.
std::vector<std::string> ValidateJson(const nlohmann::json& schema, const nlohmann::json& instance);

}  // namespace tessera::tool_test
