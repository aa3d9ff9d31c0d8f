// readers and --version: what the tool, the library and the reader library are, and which
// readers there are with what card.
#include <algorithm>

#include "Tessera_Results.h"
#include "command_support.h"
#include "commands.h"
#include "platform.h"
#include "reader_access.h"

#ifndef TESSERA_TOOL_VERSION
#error "the build gives TESSERA_TOOL_VERSION, the project's version"
#endif

namespace tessera::tool {
namespace {

// The last port the product reaches: it opens COM1 to COM4 only.
constexpr int kLastPort = 4;

// Turns the three card-kind results into the text for the kind column. Any other value, such as an
// error code, gives "-".
std::string KindName(int32_t kind) {
    switch (kind) {
        case TESSERA_CARD_READER_CARD:
            return "reader card";
        case TESSERA_CARD_USB_TOKEN:
            return "USB token";
        case TESSERA_CARD_OTHER:
            return "other card";
        default:
            return "-";
    }
}

// Only the three card-kind codes count as an identified card. Any other result from IdentifyCard1
// is treated as no identification.
bool IsKind(int32_t result) {
    return result == TESSERA_CARD_OTHER || result == TESSERA_CARD_READER_CARD ||
           result == TESSERA_CARD_USB_TOKEN;
}

// Takes the first reader library already loaded for the edition. If none is loaded, it falls back
// to Find, and the optional is empty when that finds nothing too.
std::optional<ReaderLibrary> ReaderLibraryOf(Edition edition) {
    std::vector<ReaderLibrary> loaded = ReaderLibrary::Loaded(edition);
    if (!loaded.empty()) {
        return loaded.front();
    }
    return ReaderLibrary::Find(edition);
}

// Pads the text to the given width. Text that is already as wide or wider gets one trailing space,
// so columns never touch. For example, Column("port", 6) is "port  " and Column("reader card", 10)
// is "reader card ".
std::string Column(const std::string& text, size_t width) {
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text + " ";
}

// The kind of card in a reader, through the product: by its port, or, for a PC/SC reader no
// port reaches, by naming it in TESSERA_READER for one identification.
int32_t IdentifyEntry(const Product& product, const ReaderEntry& entry, bool pcsc) {
    // Ports 1 through kLastPort go straight to IdentifyCard1.
    if (entry.port >= 1 && entry.port <= kLastPort) {
        return product.IdentifyCard1(static_cast<uint32_t>(entry.port));
    }
    // A reader without such a port can be reached only through PC/SC. Otherwise the result is
    // TESSERA_E_OPEN_FAILED, which IsKind rejects.
    if (!pcsc) {
        return TESSERA_E_OPEN_FAILED;
    }
    // The earlier TESSERA_READER value is saved, the variable is pointed at this reader for a
    // single identification on port 1, and then the value is put back. A variable that was unset
    // comes back as an empty string.
    const std::optional<std::string> before = platform::GetEnv("TESSERA_READER");
    platform::SetEnv("TESSERA_READER", "pcsc:" + entry.name);
    const int32_t kind = product.IdentifyCard1(1);
    platform::SetEnv("TESSERA_READER", before.value_or(""));
    return kind;
}

// Finds the reader library and prints its path and backend. It then lists the readers, or falls
// back to COM1 to COM4, and probes each one for a card. Each reader goes both into the JSON array
// "readers" and into a text table.
void RunReaders(Context& context) {
    const Product& product = context.product();
    const std::optional<ReaderLibrary> library = ReaderLibraryOf(context.edition());
    if (!library) {
        throw Failure("no reader library (" +
                      platform::LibraryFileName(
                          context.edition() == Edition::kToken ? "OrrinUsbToken" : "tessera") +
                      ") is found by the library search");
    }
    Report& report = *context.report;
    const std::optional<std::string> backend = library->Backend();
    report.data()["reader_library"] = library->Path();
    report.Line("reader library: " + library->Path());
    if (backend) {
        report.data()["reader_backend"] = *backend;
        report.Line("backend:        " + *backend);
    }
    // The backend counts as PC/SC when its name starts with "pcsc"; rfind at position 0 is a
    // prefix test.
    const bool pcsc = backend && backend->rfind("pcsc", 0) == 0;

    std::string error;
    std::optional<std::vector<ReaderEntry>> entries = library->ListReaders(error);
    // A failed listing that comes with an error message is fatal. No list and no message means the
    // library does not list readers.
    if (!entries && !error.empty()) {
        throw Failure("listing the readers: " + error + "\n  " + context.NoCardHint());
    }
    // The fallback entries have an empty state, so the loop below probes every one of them.
    if (!entries) {
        // A reader library without a list: the ports the product reaches, as it finds them.
        entries.emplace();
        for (int port = 1; port <= kLastPort; ++port) {
            entries->push_back(ReaderEntry{port, "COM" + std::to_string(port), "", ""});
        }
    }
    report.data()["readers"] = nlohmann::ordered_json::array();
    report.Line(Column("port", 6) + Column("card", 10) + Column("kind", 13) + "reader");
    for (ReaderEntry& entry : *entries) {
        if (entry.port > kLastPort) {
            entry.port = 0;  // the product clamps such ports to COM4
        }
        std::optional<int32_t> kind;
        // Only entries whose state is unknown or "card" are probed. If identification fails on a
        // reader that reported "card", it keeps that state but gets no kind. An entry whose state
        // was empty becomes "none", with the result described in its detail.
        if (entry.state.empty() || entry.state == "card") {
            const int32_t identified = IdentifyEntry(product, entry, pcsc);
            if (IsKind(identified)) {
                kind = identified;
                entry.state = "card";
            } else if (entry.state.empty()) {
                entry.state = "none";
                entry.detail = DescribeResult(TESSERA_FAMILY_SESSION, identified);
            }
        }
        // A port of 0 is written as JSON null, and "card" is true only for the state "card".
        nlohmann::ordered_json item = {
            {"port", entry.port == 0 ? nlohmann::ordered_json(nullptr)
                                     : nlohmann::ordered_json(entry.port)},
            {"name", entry.name},
            {"state", entry.state},
            {"card", entry.state == "card"}};
        if (kind) {
            item["kind"] = *kind;
            item["kind_text"] = Tessera_ResultText(TESSERA_FAMILY_SESSION, *kind);
        }
        if (!entry.detail.empty()) {
            item["detail"] = entry.detail;
        }
        report.data()["readers"].push_back(item);

        // The card column shows "yes" for "card", "no" for "empty", and the state itself for
        // anything else, such as "none".
        const std::string card = entry.state == "card"    ? "yes"
                                 : entry.state == "empty" ? "no"
                                                          : entry.state;
        std::string line = Column(entry.port == 0 ? "-" : std::to_string(entry.port), 6) +
                           Column(card, 10) + Column(kind ? KindName(*kind) : "-", 13) + entry.name;
        if (!entry.detail.empty()) {
            line += "  (" + entry.detail + ")";
        }
        // A PC/SC reader with no port gets a hint naming it for --reader, which reaches it the
        // same way IdentifyEntry does.
        if (entry.port == 0 && pcsc) {
            line += "  reach it with --reader \"" + entry.name + "\"";
        }
        report.Line(line);
    }
    // When there are no entries, "(no readers)" follows the header line.
    if (entries->empty()) {
        report.Line("(no readers)");
    }
}

}  // namespace

void AddReadersCommand(CLI::App& app, Context& context) {
    CLI::App* readers = app.add_subcommand(
        "readers",
        "List the readers (virtual card ports or PC/SC readers) with their card and its kind");
    OnChosen(readers, context, "readers", RunReaders);
}

// The tool version is always reported. If context.product() throws, the error is recorded and the
// reader library is not looked up.
void RunVersion(Context& context) {
    Report& report = *context.report;
    report.data()["version"] = TESSERA_TOOL_VERSION;
    report.Line(std::string("tessera-tool ") + TESSERA_TOOL_VERSION);
    try {
        const Product& product = context.product();
        report.data()["library"] = product.path;
        report.data()["library_edition"] = EditionName(product.edition);
        report.Line("library:        " + product.path + " (Tessera_Dozadu1, " +
                    EditionName(product.edition) + " edition)");
    } catch (const std::exception& e) {
        report.data()["library_error"] = e.what();
        report.Line(std::string("library:        not loaded: ") + e.what());
        return;
    }
    const std::optional<ReaderLibrary> library = ReaderLibraryOf(context.edition());
    if (!library) {
        report.Line("reader library: none found by the library search");
        return;
    }
    report.data()["reader_library"] = library->Path();
    report.Line("reader library: " + library->Path());
    const std::optional<std::string> backend = library->Backend();
    // When the library names no backend, both outputs say "unknown". The text line also shows the
    // current TESSERA_READER value, or an empty one if it is unset.
    report.data()["reader_backend"] = backend ? *backend : "unknown";
    report.Line("reader backend: " +
                (backend ? *backend
                         : std::string("unknown (the reader library does not say; "
                                       "TESSERA_READER=") +
                               platform::GetEnv("TESSERA_READER").value_or("") + ")"));
}

}  // namespace tessera::tool
