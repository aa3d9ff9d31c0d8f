// What `tessera-card new|show` do, kept apart from argument parsing so that other tools can
// offer the same commands.
#pragma once

#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "tessera/card/card_image.h"
#include "tessera/card/random_source.h"

namespace CLI {
class App;
}

namespace tessera::card {

inline constexpr char kDefaultIssuerCode[] = "00000000";

struct NewCardOptions {
    CardKind kind = CardKind::kReaderCard;
    std::optional<Key8> serial;  // nullopt: drawn from the random source
    std::string issuer_code = kDefaultIssuerCode;
    uint8_t card_state = 0;
    uint8_t issuing_state = issuing::kBlank;
};

// A factory-fresh card.  Throws std::invalid_argument for an issuer code that is not exactly
// 8 printable ASCII characters or a card state above 4.
CardImage MakeNewCard(const NewCardOptions& options, RandomSource& random);

// Writes a new card file; an existing file is replaced only when overwrite is set.  Throws
// CardFileError.
void CreateCardFile(const std::string& path, const CardImage& image, bool overwrite);

// A readable summary: files with their lengths, key identifiers and types, tries left, life
// cycle.  It never shows a key, PIN, issuer code or private-key value.
std::string DescribeCard(const CardImage& image);

// An option value the command cannot use (a serial number that is not 16 hex digits, say).
class CardUsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The exit status for what a card command threw, by the rules tessera-tool follows: 2 when the
// command line or a file named on it cannot be used as given (a bad option value, a card file
// that is missing, damaged or not a card file, one that exists already, a path that cannot be
// written), 1 when the card or a service failed or said no (a card another process holds, the
// PC/SC service, the vpcd link).
int CardCommandExitStatus(const std::exception& error);

// Adds the subcommands "new" and "show" to a CLI11 application; each writes its report to out
// and throws CardUsageError or CardFileError on failure.  Compiled into the
// command-line tools (src/subcommands.cpp), not into the card's library.
void AddCardSubcommands(CLI::App& app, std::ostream& out);

}  // namespace tessera::card
