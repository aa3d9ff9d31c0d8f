// `tessera-card serve`: a card file as the card in a vpcd reader of the PC/SC service.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tessera/card/vpcd.h"

namespace CLI {
class App;
}

namespace tessera::card {

struct ServeOptions {
    std::string card_path;
    uint16_t port = vpcd::kFirstReaderPort;
};

// Connects the card to the vpcd driver on 127.0.0.1:port and answers it until SIGTERM or
// SIGINT; reconnects whenever the connection drops, and leaves the reader while the card file
// cannot be read.  Holds the card (HoldCard) for the whole run.  Throws CardFileError when the
// card file cannot be read at the start, CardBusyError when another process has the card.
// Returns the exit code.
int Serve(const ServeOptions& options, std::ostream& log);

// Adds "serve" to a CLI11 application; it logs to out.  Compiled into the command-line tools.
void AddServeSubcommand(CLI::App& app, std::ostream& out);

}  // namespace tessera::card
