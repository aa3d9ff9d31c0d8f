// tessera-card: creates, describes and serves virtual card files, and lists PC/SC readers.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "pcsc_readers.h"
#include "tessera/card/bytes.h"
#include "tessera/card/card_commands.h"
#include "tessera/card/serve.h"

namespace {

// The readers in the order TESSERA_READER=pcsc numbers them: COMn opens the n-th.
void AddReadersSubcommand(CLI::App& app, std::ostream& out) {
    CLI::App* readers = app.add_subcommand(
        "readers", "list the PC/SC readers in the order TESSERA_READER=pcsc numbers them");
    readers->callback([&out] {
        std::vector<tessera::reader::pcsc::ReaderInfo> list;
        std::string error;
        if (!tessera::reader::pcsc::DescribeReaders(list, error)) {
            throw std::runtime_error(error);
        }
        if (list.empty()) {
            out << "no PC/SC reader\n";
        }
        for (size_t i = 0; i < list.size(); ++i) {
            const auto& r = list[i];
            out << "COM" << (i + 1) << "  " << r.name << "  ";
            if (!r.card_present) {
                out << "no card";
            } else if (r.card_mute) {
                out << "card present, mute";
            } else {
                out << "card present, ATR " << tessera::card::ToHex(r.atr);
            }
            out << "\n";
        }
    });
}

// "new" for `tessera-card new ...`: the subcommand chosen, for messages.
std::string ChosenCommand(CLI::App& app) {
    const auto chosen = app.get_subcommands();
    return chosen.empty() ? std::string() : chosen.front()->get_name();
}

// The message of a command-line error, in the words tessera-tool uses for the same ones.
std::string UsageMessage(CLI::App& app, const CLI::ParseError& error) {
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && ChosenCommand(app).empty()) {
        if (!app.remaining().empty()) {
            return "unknown subcommand \"" + app.remaining().front() + "\"";
        }
        std::string names;
        for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
            names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        return "a subcommand is needed: " + names;
    }
    return error.what();
}

// Exit status: 0 success, 1 the card or a service failed or said no, 2 usage (the command line
// or a card file named on it cannot be used as given), as tessera-tool.
int Run(int argc, char** argv) {
    CLI::App app{
        "tessera-card: virtual smart cards for the Tessera reader libraries.\n"
        "Exit status: 0 success, 1 the card or a service failed or said no, 2 usage error.",
        "tessera-card"};
    app.set_version_flag("--version", std::string("tessera-card ") + TESSERA_VERSION);
    app.require_subcommand(1);
    tessera::card::AddCardSubcommands(app, std::cout);
    tessera::card::AddServeSubcommand(app, std::cout);
    AddReadersSubcommand(app, std::cout);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        const std::string command = ChosenCommand(app);
        std::cerr << "tessera-card" << (command.empty() ? "" : " " + command) << ": "
                  << UsageMessage(app, e) << " (see tessera-card --help)\n";
        return 2;
    } catch (const std::exception& e) {
        const std::string command = ChosenCommand(app);
        std::cerr << "tessera-card" << (command.empty() ? "" : " " + command) << ": " << e.what()
                  << "\n";
        return tessera::card::CardCommandExitStatus(e);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "tessera-card: " << e.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "tessera-card: an unexpected error\n";
        return 1;
    }
}
