/*
 * Builds the one JSON object printed with --json. It holds the schema, command, edition, port,
 * optional reader, ok and exit status, then a result, a message on failure and the command's own
 * report fields. The result comes from the outcome's library family and code when both are set;
 * otherwise from the tool's own family on failure; otherwise from the command's library family
 * with its success code; otherwise it is a tool "done".
 */
#include "json_report.h"

#include <map>

#include "Tessera_Results.h"
#include "context.h"

namespace tessera::tool {
namespace {

// The library family whose functions do a command's work: its sentence for 0 words the success.
std::optional<int32_t> SuccessFamily(const std::string& command) {
    // Keys are command paths with subcommands joined by one space. A command missing here, such as
    // "--version" or "demo", gets the tool's own "done" result on success.
    static const std::map<std::string, int32_t> kFamilies = {
        {"identify", TESSERA_FAMILY_SESSION},    {"info", TESSERA_FAMILY_SESSION},
        {"random", TESSERA_FAMILY_RANDOM_INFO},  {"pin verify", TESSERA_FAMILY_PIN},
        {"pin change", TESSERA_FAMILY_PIN},      {"pin unlock", TESSERA_FAMILY_PIN},
        {"sign", TESSERA_FAMILY_SIGN},           {"verify", TESSERA_FAMILY_VERIFY},
        {"encrypt", TESSERA_FAMILY_RSA},         {"decrypt", TESSERA_FAMILY_RSA},
        {"cert read", TESSERA_FAMILY_CERT_READ}, {"cert pubkey", TESSERA_FAMILY_CERT_READ},
        {"cert show", TESSERA_FAMILY_CERT_INFO}, {"cert check", TESSERA_FAMILY_CERT_CHECK},
        {"pem encode", TESSERA_FAMILY_PEM},      {"pem decode", TESSERA_FAMILY_PEM},
        {"issue", TESSERA_FAMILY_ISSUE},         {"format", TESSERA_FAMILY_ISSUE},
    };
    const auto found = kFamilies.find(command);
    if (found == kFamilies.end()) {
        return std::nullopt;
    }
    return found->second;
}

nlohmann::ordered_json ToolResult(int code, const std::string& text) {
    return {{"family", kToolFamily}, {"code", code}, {"text", text}};
}

}  // namespace

nlohmann::ordered_json JsonReport(const Context& context, bool parsed, const Outcome& outcome) {
    const bool ok = outcome.exit_status == 0;
    nlohmann::ordered_json out;
    out["schema"] = kJsonSchemaVersion;
    out["command"] = context.command;
    out["edition"] = parsed ? nlohmann::ordered_json(context.options.edition) : nullptr;
    out["port"] = parsed ? nlohmann::ordered_json(context.options.port) : nullptr;
    if (parsed && !context.options.reader.empty()) {
        out["reader"] = context.options.reader;
    }
    out["ok"] = ok;
    out["exit_status"] = outcome.exit_status;
    // Both family and code must be set. A code without a family falls through, so a failure then
    // reports the tool family with the exit status as its code.
    if (outcome.family && outcome.code) {
        out["result"] = ResultJson(*outcome.family, *outcome.code);
    } else if (!ok) {
        out["result"] = ToolResult(outcome.exit_status, outcome.message);
    } else if (const auto family = SuccessFamily(context.command)) {
        out["result"] = ResultJson(*family, TESSERA_OK);
    } else {
        out["result"] = ToolResult(0, "done");
    }
    if (!ok) {
        out["message"] = outcome.message;
    }
    // The command's own fields follow; the envelope's names are not theirs to take.
    if (context.report) {
        for (const auto& [key, value] : context.report->data().items()) {
            if (!out.contains(key)) {
                out[key] = value;
            }
        }
    }
    return out;
}

}  // namespace tessera::tool
