// tessera-tool: the command line for people who issue, use and debug Tessera cards.  It loads
// an edition of Tessera_Dozadu1 through its exported interface, as any application does.
#include <CLI/CLI.hpp>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "Tessera_Results.h"
#include "commands.h"
#include "context.h"
#include "json_report.h"
#include "platform.h"
#include "product.h"
#include "tessera/card/card_commands.h"

namespace tessera::tool {
namespace {

void AddGlobalOptions(CLI::App& app, GlobalOptions& options, bool& version) {
    app.add_option("--edition", options.edition, "issuing (default) or token")
        ->check(CLI::IsMember({"issuing", "token"}));
    app.add_option("--library", options.library,
                   "the Tessera_Dozadu1 library file to load (default: the chosen edition of "
                   "the build the tool belongs to, else " +
                       platform::LibraryFileName("Tessera_Dozadu1") + " by name)");
    CLI::Option* port =
        app.add_option("-p,--port", options.port, "the reader's port, 1 to 4 for COM1 to COM4")
            ->check(CLI::Range(1, 4));
    app.add_option("--reader", options.reader,
                   "a PC/SC reader by its name (as \"tessera-tool readers\" lists it) or part of "
                   "it, in place of -p; sets TESSERA_READER=pcsc:NAME")
        ->excludes(port);
    app.add_flag("--version", version,
                 "show the tool's version, the library's file and edition, and the reader "
                 "library with its backend");
    app.add_flag("--json", options.json, "report as one JSON object on standard output");
    app.add_option("--trace", options.trace,
                   "append the reader library's trace of every card command to FILE "
                   "(TESSERA_TRACE; it shows PINs and keys: keep it private)");
    app.add_option("--card-dir", options.card_dir,
                   "the folder of the virtual card files COMn.card (TESSERA_CARD_DIR)");
}

// Names the kind of value each option takes in the help ("FILE" rather than "TEXT").
void NameValues(CLI::App& app) {
    static const std::pair<const char*, const char*> kKinds[] = {
        {"--card-dir", "DIR"},
        {"--signature", "FILE|HEX"},
        {"--digest", "HEX|FILE"},
        {"--pin", "PIN"},
        {"--new-pin", "PIN"},
        {"--unlock-code", "CODE"},
        {"--issuer-code", "CODE"},
        {"--at", "YYYYMMDDhhmmss"},
        {"--object", "ID=FILE"},
        {"--holder", "NAME"},
        {"--card-info", "TEXT"},
        {"--label", "WORD"},
        {"--edition", "EDITION"},
        {"--format", "FORMAT"},
        {"--reader", "NAME"},
        {"--holder-pin", "PIN"},
        {"--ca-pass", "env:VAR|file:PATH|pass:TEXT"},
    };
    for (CLI::Option* option : app.get_options([](CLI::Option*) { return true; })) {
        if (option->get_type_name().rfind("TEXT", 0) != 0) {
            continue;
        }
        if (!option->nonpositional()) {
            option->type_name("");  // its name says it already
            continue;
        }
        std::string kind = "FILE";
        for (const auto& [name, value] : kKinds) {
            if (option->check_lname(std::string(name).substr(2))) {
                kind = value;
            }
        }
        option->type_name(kind);
    }
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        // The shared virtual-card commands name their values themselves.
        if (sub->get_name() != "card") {
            NameValues(*sub);
        }
    }
}

// "cert needs a subcommand: read, pubkey, show, check" for the deepest command given, when
// that one has subcommands and none was chosen.
std::string MissingSubcommand(CLI::App& app) {
    CLI::App* deepest = &app;
    std::string path;
    while (!deepest->get_subcommands().empty()) {
        deepest = deepest->get_subcommands().front();
        path += (path.empty() ? "" : " ") + deepest->get_name();
    }
    const auto choices = deepest->get_subcommands([](CLI::App*) { return true; });
    if (choices.empty()) {
        return {};
    }
    std::string names;
    for (const CLI::App* choice : choices) {
        names += (names.empty() ? "" : ", ") + choice->get_name();
    }
    return (path.empty() ? std::string("a subcommand is needed") : path + " needs a subcommand") +
           ": " + names;
}

void PrintJson(const nlohmann::ordered_json& object) {
    std::cout << object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
}

// "pin verify" for the subcommands chosen so far, when the command line stopped being read.
std::string ChosenCommand(CLI::App& app) {
    std::string path;
    for (CLI::App* level = &app; !level->get_subcommands().empty();) {
        level = level->get_subcommands().front();
        path += (path.empty() ? "" : " ") + level->get_name();
    }
    return path;
}

int ReportFailure(Context& context, const std::string& message, int status,
                  const std::optional<int32_t>& family, const std::optional<int32_t>& code,
                  bool parsed = true) {
    if (context.report->InStep()) {
        context.report->StepFailed();
    }
    // A command line that could not be read is the program's concern, not a command's.
    const bool named = parsed && !context.command.empty();
    std::cerr << "tessera-tool" << (named ? " " + context.command : "") << ": " << message << "\n";
    if (context.options.json) {
        PrintJson(JsonReport(context, parsed, Outcome{status, message, family, code}));
    }
    return status;
}

int Run(int argc, char** argv) {
    platform::SetCommandLine(argc, argv);
    platform::UseBinaryStdio();
    // The reader and base libraries of a build tree are found beside the tool; where the library
    // search is fixed at start-up this may start the program again, before anything happened.
    if (const std::string root = BuildTreeRoot(); !root.empty()) {
        std::vector<std::string> folders;
        for (const char* sub : {"readers/virtual", "client"}) {
            std::error_code ec;
            const std::filesystem::path folder = std::filesystem::path(root) / sub;
            if (std::filesystem::is_directory(folder, ec)) {
                folders.push_back(folder.string());
            }
        }
        platform::EnsureLibrarySearchPath(folders);
    }

    Context context;
    bool version = false;
    CLI::App app{
        "tessera-tool: issue, use and debug Tessera smart cards through Tessera_Dozadu1.\n"
        "Exit status: 0 success, 1 the card or a library failed or said no, 2 usage error.",
        "tessera-tool"};
    app.require_subcommand(1);
    app.fallthrough();
    app.get_formatter()->column_width(34);
    AddGlobalOptions(app, context.options, version);
    std::ostringstream card_output;
    AddCardCommands(app, context);
    AddCryptoCommands(app, context);
    AddCertCommands(app, context);
    AddPemCommands(app, context);
    AddIssueCommands(app, context);
    AddDemoCommand(app, context);
    AddReadersCommand(app, context);
    AddVirtualCardCommands(app, context, card_output);
    NameValues(app);

    // JSON is decided before parsing so that usage errors can be reported in JSON too.
    for (int i = 1; i < argc; ++i) {
        context.options.json = context.options.json || std::strcmp(argv[i], "--json") == 0;
        // --version stands alone: no command needed.
        if (std::strcmp(argv[i], "--version") == 0) {
            app.require_subcommand(0, 1);
        }
    }
    context.report = std::make_unique<Report>(context.options.json);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string message = e.what();
        // A word where a subcommand belongs is more likely a typing error than a missing one.
        if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
            if (!app.remaining().empty()) {
                message = "unknown subcommand \"" + app.remaining().front() + "\"";
            } else if (const std::string missing = MissingSubcommand(app); !missing.empty()) {
                message = missing;
            }
        }
        context.command = ChosenCommand(app);
        return ReportFailure(context, message + " (see tessera-tool --help)", kExitUsage, {}, {},
                             false);
    } catch (const std::exception& e) {
        // The shared card commands report their failures as exceptions while parsing.
        return ReportFailure(context, e.what(), card::CardCommandExitStatus(e), {}, {});
    }
    if (version && !context.action) {
        context.command = "--version";
        context.action = [&context] { RunVersion(context); };
    } else if (!context.action && app.get_subcommands().empty()) {
        return ReportFailure(context, MissingSubcommand(app) + " (see tessera-tool --help)",
                             kExitUsage, {}, {});
    }
    context.report = std::make_unique<Report>(context.options.json);

    if (!context.options.trace.empty()) {
        std::error_code ec;
        const std::filesystem::path trace = std::filesystem::absolute(context.options.trace, ec);
        platform::SetEnv("TESSERA_TRACE", ec ? context.options.trace : trace.string());
    }
    if (!context.options.card_dir.empty()) {
        platform::SetEnv("TESSERA_CARD_DIR", context.options.card_dir);
    }
    if (!context.options.reader.empty()) {
        // The reader library reads TESSERA_READER at every open: the named reader serves port 1.
        platform::SetEnv("TESSERA_READER", "pcsc:" + context.options.reader);
    }

    try {
        if (context.action) {
            context.action();
        } else {
            // The virtual-card commands have done their work while parsing.
            if (context.options.json) {
                context.report->data()["output"] = card_output.str();
            } else {
                std::cout << card_output.str();
            }
        }
    } catch (const UsageError& e) {
        return ReportFailure(context, e.what(), kExitUsage, {}, {});
    } catch (const Failure& e) {
        return ReportFailure(context, e.what(), kExitFailure, e.family, e.code);
    } catch (const std::exception& e) {
        return ReportFailure(context, e.what(), kExitFailure, {}, {});
    }
    if (context.options.json) {
        PrintJson(JsonReport(context, true, Outcome{}));
    }
    return kExitOk;
}

}  // namespace
}  // namespace tessera::tool

int main(int argc, char** argv) {
    try {
        return tessera::tool::Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "tessera-tool: " << e.what() << "\n";
        return tessera::tool::kExitFailure;
    } catch (...) {
        std::cerr << "tessera-tool: an unexpected error\n";
        return tessera::tool::kExitFailure;
    }
}
