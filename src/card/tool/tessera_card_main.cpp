// tessera-card: creates, describes and serves virtual card files, and lists PC/SC readers.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <stdexcept>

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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Virtual smart cards for the Tessera reader libraries"};
    app.require_subcommand(1);
    tessera::card::AddCardSubcommands(app, std::cout);
    tessera::card::AddServeSubcommand(app, std::cout);
    AddReadersSubcommand(app, std::cout);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        std::cerr << "tessera-card: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
