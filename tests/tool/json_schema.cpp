/*
 * Checks a JSON value against a schema recursively, with one Validator holding the root schema so
 * that a $ref can be resolved from any depth. Check handles one schema at one path and appends
 * "<path>: <what>" strings to a shared vector. It descends into object members, array elements and
 * referenced or combined subschemas by calling itself, extending the path as in "$.member[2]".
 * anyOf, oneOf, not and if are decided through Passes, which runs Check into a discarded vector,
 * so only its yes or no counts. ValidateJson starts the walk at "$", with the schema as both the
 * root and the first subschema.
 */
#include "json_schema.h"

#include <regex>
#include <set>

namespace tessera::tool_test {
namespace {

using nlohmann::json;

// Holds only a reference to the root schema, so that schema must outlive the Validator; the
// temporary in ValidateJson lives for its whole statement.
class Validator {
  public:
    explicit Validator(const json& root) : root_(root) {}

    // Problems pile up instead of stopping at the first one, so a single call reports every
    // violation; it returns early only for a boolean schema, a non-object schema or a type
    // mismatch.
    void Check(const json& schema, const json& value, const std::string& path,
               std::vector<std::string>& problems) const {
        // A boolean schema has no keywords: true accepts any value and false rejects every value.
        if (schema.is_boolean()) {
            if (!schema.get<bool>()) {
                problems.push_back(path + ": nothing is allowed here");
            }
            return;
        }
        if (!schema.is_object()) {
            problems.push_back(path + ": the schema is neither an object nor a boolean");
            return;
        }
        static const std::set<std::string> kKnown = {"$schema",
                                                     "$id",
                                                     "$comment",
                                                     "$defs",
                                                     "title",
                                                     "description",
                                                     "$ref",
                                                     "type",
                                                     "const",
                                                     "enum",
                                                     "properties",
                                                     "required",
                                                     "additionalProperties",
                                                     "items",
                                                     "minimum",
                                                     "maximum",
                                                     "minLength",
                                                     "pattern",
                                                     "allOf",
                                                     "anyOf",
                                                     "oneOf",
                                                     "not",
                                                     "if",
                                                     "then",
                                                     "else"};
        // This runs for every subschema reached, including those reached through $ref, items and
        // the combinations, so an unknown keyword deep in the tree is still reported.
        for (const auto& [keyword, ignored] : schema.items()) {
            if (kKnown.count(keyword) == 0) {
                problems.push_back(path + ": the checker does not know the keyword " + keyword);
            }
        }
        // The referenced schema is checked at the same path, and this schema's sibling keywords
        // still apply afterwards.
        if (schema.contains("$ref")) {
            Check(Resolve(schema["$ref"].get<std::string>()), value, path, problems);
        }
        // After a type mismatch the rest is skipped: "abc" against {"type":"number","enum":[1,2]}
        // gives only the type problem, not the enum one as well.
        if (schema.contains("type") && !HasType(schema["type"], value)) {
            problems.push_back(path + ": " + value.dump() + " is not of type " +
                               schema["type"].dump());
            return;
        }
        if (schema.contains("const") && value != schema["const"]) {
            problems.push_back(path + ": " + value.dump() + " is not " + schema["const"].dump());
        }
        if (schema.contains("enum")) {
            bool found = false;
            for (const json& allowed : schema["enum"]) {
                found = found || allowed == value;
            }
            if (!found) {
                problems.push_back(path + ": " + value.dump() + " is not one of " +
                                   schema["enum"].dump());
            }
        }
        // Both the value and the bound are read as doubles, so integers and floats compare alike;
        // a value equal to the minimum or maximum passes.
        if (value.is_number()) {
            if (schema.contains("minimum") &&
                value.get<double>() < schema["minimum"].get<double>()) {
                problems.push_back(path + ": " + value.dump() + " is below the minimum");
            }
            if (schema.contains("maximum") &&
                value.get<double>() > schema["maximum"].get<double>()) {
                problems.push_back(path + ": " + value.dump() + " is above the maximum");
            }
        }
        if (value.is_string()) {
            const std::string text = value.get<std::string>();
            // minLength compares std::string::size, which counts bytes of the UTF-8 text, not
            // characters.
            if (schema.contains("minLength") && text.size() < schema["minLength"].get<size_t>()) {
                problems.push_back(path + ": \"" + text + "\" is too short");
            }
            // The pattern is compiled again on each check with std::regex's default ECMAScript
            // grammar, and regex_search accepts a match anywhere in the text unless the pattern is
            // anchored with ^ and $.
            if (schema.contains("pattern") &&
                !std::regex_search(text, std::regex(schema["pattern"].get<std::string>()))) {
                // Only the first 80 bytes of the text go into the message.
                problems.push_back(path + ": \"" + text.substr(0, 80) + "\" does not match " +
                                   schema["pattern"].get<std::string>());
            }
        }
        // Every object goes to CheckObject, which looks for required, properties and
        // additionalProperties itself.
        if (value.is_object()) {
            CheckObject(schema, value, path, problems);
        }
        // Each element is checked against the one items schema at an indexed path, for example
        // "$.list[2]" for the third element.
        if (value.is_array() && schema.contains("items")) {
            for (size_t i = 0; i < value.size(); ++i) {
                Check(schema["items"], value[i], path + "[" + std::to_string(i) + "]", problems);
            }
        }
        // Combinations are checked last, even when earlier keywords have already failed.
        CheckCombinations(schema, value, path, problems);
    }

  private:
    const json& root_;

    // Only references into the root are handled: "#/$defs/x" loses its '#' and becomes the JSON
    // pointer "/$defs/x". at() throws when nothing is there, and any other form of reference
    // throws here.
    const json& Resolve(const std::string& ref) const {
        if (ref.rfind("#/", 0) != 0) {
            throw std::runtime_error("only references into the same document: " + ref);
        }
        return root_.at(json::json_pointer(ref.substr(1)));
    }

    // type may be one name or an array of names, and the array matches when any of them does.
    // "integer" accepts only values stored as integers, so 2.0 is a number but not an integer. An
    // unknown name throws instead of counting as a mismatch.
    static bool HasType(const json& type, const json& value) {
        if (type.is_array()) {
            for (const json& one : type) {
                if (HasType(one, value)) {
                    return true;
                }
            }
            return false;
        }
        const std::string name = type.get<std::string>();
        if (name == "object")
            return value.is_object();
        if (name == "array")
            return value.is_array();
        if (name == "string")
            return value.is_string();
        if (name == "boolean")
            return value.is_boolean();
        if (name == "null")
            return value.is_null();
        if (name == "number")
            return value.is_number();
        if (name == "integer")
            return value.is_number_integer();
        throw std::runtime_error("unknown type " + name);
    }

    void CheckObject(const json& schema, const json& value, const std::string& path,
                     std::vector<std::string>& problems) const {
        // Each required name that is missing from the object gives a problem of its own.
        if (schema.contains("required")) {
            for (const json& name : schema["required"]) {
                if (!value.contains(name.get<std::string>())) {
                    problems.push_back(path + ": " + name.get<std::string>() + " is missing");
                }
            }
        }
        // properties is read into a copy, with an empty object when absent. Members it names are
        // checked against their own schema; the others go to additionalProperties when present and
        // otherwise pass unchecked.
        const json properties = schema.value("properties", json::object());
        for (const auto& [name, member] : value.items()) {
            const std::string member_path = path + "." + name;
            if (properties.contains(name)) {
                Check(properties[name], member, member_path, problems);
            } else if (schema.contains("additionalProperties")) {
                Check(schema["additionalProperties"], member, member_path, problems);
            }
        }
    }

    // The subschema's own problems never reach the caller; only whether it produced any counts.
    bool Passes(const json& schema, const json& value, const std::string& path) const {
        std::vector<std::string> ignored;
        Check(schema, value, path, ignored);
        return ignored.empty();
    }

    void CheckCombinations(const json& schema, const json& value, const std::string& path,
                           std::vector<std::string>& problems) const {
        if (schema.contains("allOf")) {
            // Each allOf part reports its problems directly, at the same path.
            for (const json& part : schema["allOf"]) {
                Check(part, value, path, problems);
            }
        }
        // Once one part passes, || skips evaluating the rest; when none pass, only one summary
        // problem is given, without the parts' reasons.
        if (schema.contains("anyOf")) {
            bool any = false;
            for (const json& part : schema["anyOf"]) {
                any = any || Passes(part, value, path);
            }
            if (!any) {
                problems.push_back(path + ": matches none of anyOf");
            }
        }
        // Every part is evaluated: a value that passes two parts gives "matches 2 of oneOf, not
        // exactly one", and one that passes none gives 0.
        if (schema.contains("oneOf")) {
            int matching = 0;
            for (const json& part : schema["oneOf"]) {
                matching += Passes(part, value, path) ? 1 : 0;
            }
            if (matching != 1) {
                problems.push_back(path + ": matches " + std::to_string(matching) +
                                   " of oneOf, not exactly one");
            }
        }
        if (schema.contains("not") && Passes(schema["not"], value, path)) {
            problems.push_back(path + ": matches what \"not\" forbids: " + schema["not"].dump());
        }
        // if only chooses the branch and its failures are never reported; then or else, when
        // present, add their problems.
        if (schema.contains("if")) {
            if (Passes(schema["if"], value, path)) {
                if (schema.contains("then")) {
                    Check(schema["then"], value, path, problems);
                }
            } else if (schema.contains("else")) {
                Check(schema["else"], value, path, problems);
            }
        }
    }
};

}  // namespace

// Exceptions from Resolve, HasType or a malformed keyword value are not caught here and reach the
// caller.
std::vector<std::string> ValidateJson(const nlohmann::json& schema,
                                      const nlohmann::json& instance) {
    std::vector<std::string> problems;
    Validator(schema).Check(schema, instance, "$", problems);
    return problems;
}

}  // namespace tessera::tool_test
