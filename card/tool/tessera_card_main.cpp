// tessera-card: creates and describes virtual card files.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "tessera/card/card_commands.h"

int main(int argc, char** argv) {
    CLI::App app{"Virtual smart cards for the Tessera reader libraries"};
    // Exactly one subcommand is required, so a bare invocation is a parse error.
    app.require_subcommand(1);
    tessera::card::AddCardSubcommands(app, std::cout);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Prints help or the parse error and returns CLI11's exit code.
        return app.exit(e);
    } catch (const std::exception& e) {
        // Other exceptions, such as from subcommand callbacks, are reported with the program name.
        std::cerr << "tessera-card: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
