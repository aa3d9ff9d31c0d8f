// The card's command-line subcommands (new, show, serve) for CLI11 applications: tessera-card
// and tessera-tool.  Kept out of the card's own library, which the reader libraries link, so
// that they carry no argument parser.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "tessera/card/bytes.h"
#include "tessera/card/card_commands.h"
#include "tessera/card/card_file.h"
#include "tessera/card/random_source.h"
#include "tessera/card/serve.h"

namespace tessera::card {

// Registers "new" and "show" on app. Their work runs later, in callbacks that CLI11 calls after
// parsing, so out must outlive the parse.
void AddCardSubcommands(CLI::App& app, std::ostream& out) {
    struct NewArgs {
        std::string path;
        std::string kind = "reader";
        std::string serial = "random";
        std::string issuer_code = kDefaultIssuerCode;
        int card_state = 0;
        int issuing_state = issuing::kBlank;
        bool force = false;
    };
    // Kept in a shared_ptr because the parsed options are written into these fields during
    // parsing, after this function has returned, and the callback reads them there.
    auto args = std::make_shared<NewArgs>();
    CLI::App* create = app.add_subcommand("new", "create a factory-fresh virtual card file");
    create->add_option("file", args->path, "the card file to create (the reader's COMn.card)")
        ->required();
    create->add_option("--kind", args->kind, "reader (kind 100) or token (kind 200)")
        ->check(CLI::IsMember({"reader", "token"}));
    create->add_option("--serial", args->serial,
                       "8-byte serial number as 16 hex digits, or random");
    create->add_option("--issuer-code", args->issuer_code,
                       "8 characters the re-issue command must present");
    create->add_option("--state", args->card_state, "card state 0 to 4 reported in the reset data")
        ->check(CLI::Range(0, 4));
    create
        ->add_option("--issuing-state", args->issuing_state,
                     "issuing state: 1 blank, 4 issued, 8 terminated (0 to 255)")
        ->check(CLI::Range(0, 255));
    create->add_flag("--force", args->force, "replace an existing card file");
    create->callback([args, &out] {
        NewCardOptions options;
        // The --kind check admits only "reader" or "token", so anything that is not "token" is the
        // reader card.
        options.kind = args->kind == "token" ? CardKind::kUsbToken : CardKind::kReaderCard;
        if (args->serial != "random") {
            const auto serial = FromHex(args->serial);
            // The decoded value must be 8 bytes and the text exactly 16 characters:
            // "0011223344556677" passes, and any other length is a usage error.
            if (!serial || serial->size() != 8 || args->serial.size() != 16) {
                throw CardUsageError("--serial takes 16 hex digits or \"random\"");
            }
            Key8 value{};
            std::copy(serial->begin(), serial->end(), value.begin());
            options.serial = value;
        }
        options.issuer_code = args->issuer_code;
        // These narrowing casts keep the value because the Range checks above bound the state to
        // 0..4 and the issuing state to 0..255.
        options.card_state = static_cast<uint8_t>(args->card_state);
        options.issuing_state = static_cast<uint8_t>(args->issuing_state);
        // Takes the seeded stream when TESSERA_CARD_SEED is set, so a given seed yields the same
        // random parts of the new card.
        auto random = MakeRandomFromEnvironment();
        CardImage image;
        try {
            image = MakeNewCard(options, *random);
        } catch (const std::invalid_argument& e) {
            throw CardUsageError(e.what());
        }
        // The file is written before anything is printed, so "created" appears only after
        // CreateCardFile returns.
        CreateCardFile(args->path, image, args->force);
        out << "created " << args->path << "\n" << DescribeCard(image);
    });

    // Shared for the same reason as args: the path is filled in during parsing and read in the
    // callback.
    auto show_path = std::make_shared<std::string>();
    CLI::App* show = app.add_subcommand("show", "describe a virtual card file (no secrets)");
    show->add_option("file", *show_path, "the card file")->required();
    show->callback([show_path, &out] { out << DescribeCard(LoadCardFile(*show_path)); });
}

// Registers "serve", which runs Serve in its callback until a stop is requested.
void AddServeSubcommand(CLI::App& app, std::ostream& out) {
    auto options = std::make_shared<ServeOptions>();
    CLI::App* serve = app.add_subcommand(
        "serve", "put a card file in a vpcd reader of the PC/SC service (until SIGTERM)");
    serve->add_option("file", options->card_path, "the card file")->required();
    serve
        ->add_option("--port", options->port,
                     "the vpcd reader's port on 127.0.0.1: 35963 the first, 35964 the second")
        ->check(CLI::Range(1, 65535));
    serve->callback([options, &out] {
        const int code = Serve(*options, out);
        // Turns a non-zero exit code from Serve into an exception, because the callback itself
        // returns nothing.
        if (code != 0) {
            throw std::runtime_error("serve ended with code " + std::to_string(code));
        }
    });
}

}  // namespace tessera::card
