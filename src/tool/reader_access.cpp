/*
 * Reaches the reader libraries through exports found by name. It lists readers, reports the last
 * reader error and card status word, and sends one command to a port. Loaded looks only at
 * libraries already in the process, while Find loads the first that opens. The token edition tries
 * two stems and the issuing edition one. An absent optional export gives nullopt rather than an
 * error. TriesLeft and TriesText turn a card status word into a count of PIN tries left.
 */
#include "reader_access.h"

#include <cstring>

#define TESSERA_READER_NO_PROTOTYPES
#include "platform.h"
#include "tessera/reader_extras.h"
#include "tessera/reader_library.h"

namespace tessera::tool {
namespace {

// The token edition tries its own reader library stem before the shared one.
std::vector<std::string> Stems(Edition edition) {
    if (edition == Edition::kToken) {
        return {"OrrinUsbToken", "tessera"};
    }
    return {"tessera"};
}

// Converts a void* export address to a typed function pointer by copying its bytes; null stays
// null.
template <typename Function>
Function As(void* address) {
    Function function = nullptr;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

// Splits on separator and drops only an empty last piece, so "a\n\nb\n" gives a, an empty string,
// and b.
std::vector<std::string> SplitLines(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        parts.push_back(current);
    }
    return parts;
}

// Text a reader library function writes into a buffer and whose full length it returns.
template <typename Function>
std::optional<std::string> ReadText(Function function) {
    // Starts with 1024 bytes. A returned length equal to or above the buffer size means the text
    // did not fit with its terminator, so the buffer grows to length + 1 and the call repeats. For
    // example, 1500 on the first round leads to a 1501-byte buffer holding 1500 characters. A
    // negative length, or 4 rounds without a fit, gives nullopt.
    std::string text(1024, '\0');
    for (int round = 0; round < 4; ++round) {
        const int32_t length = function(text.data(), static_cast<uint32_t>(text.size()));
        if (length < 0) {
            return std::nullopt;
        }
        if (static_cast<size_t>(length) < text.size()) {
            text.resize(static_cast<size_t>(length));
            return text;
        }
        text.assign(static_cast<size_t>(length) + 1, '\0');
    }
    return std::nullopt;
}

}  // namespace

std::vector<ReaderLibrary> ReaderLibrary::Loaded(Edition edition) {
    std::vector<ReaderLibrary> libraries;
    for (const std::string& stem : Stems(edition)) {
        if (void* handle = platform::LoadedLibrary(platform::LibraryFileName(stem))) {
            libraries.push_back(ReaderLibrary(stem, handle));
        }
    }
    return libraries;
}

std::optional<ReaderLibrary> ReaderLibrary::Find(Edition edition) {
    for (const std::string& stem : Stems(edition)) {
        std::string error;
        if (void* handle = platform::OpenLibrary(platform::LibraryFileName(stem), error)) {
            return ReaderLibrary(stem, handle);
        }
    }
    return std::nullopt;
}

void* ReaderLibrary::Symbol(const char* name) const {
    return platform::LibrarySymbol(handle_, name);
}

// Falls back to the plain library file name when the module's path cannot be found.
std::string ReaderLibrary::Path() const {
    const std::string path = platform::LibraryFilePath(handle_, "CT_open");
    return path.empty() ? platform::LibraryFileName(name_) : path;
}

std::optional<ReaderReason> ReaderLibrary::LastError() const {
    const auto last_error = As<TesseraReader_LastError_fn>(Symbol("TesseraReader_LastError"));
    if (last_error == nullptr) {
        return std::nullopt;
    }
    char text[512] = {};
    ReaderReason reason;
    // The library writes its message into text; the zero-filled buffer leaves text empty if
    // nothing is written.
    reason.code = last_error(text, sizeof text);
    reason.text = text;
    return reason;
}

std::optional<uint16_t> ReaderLibrary::LastCardStatus() const {
    const auto last_status =
        As<TesseraReader_LastCardStatus_fn>(Symbol("TesseraReader_LastCardStatus"));
    if (last_status == nullptr) {
        return std::nullopt;
    }
    const int32_t status = last_status();
    // Only 1 to 0xFFFF is a status word; 0 or a negative value means none was recorded.
    if (status <= 0 || status > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(status);
}

std::optional<std::string> ReaderLibrary::Backend() const {
    const auto backend = As<TesseraReader_Backend_fn>(Symbol("TesseraReader_Backend"));
    if (backend == nullptr) {
        return std::nullopt;
    }
    return ReadText(backend);
}

std::optional<std::vector<ReaderEntry>> ReaderLibrary::ListReaders(std::string& error) const {
    error.clear();
    const auto list = As<TesseraReader_ListReaders_fn>(Symbol("TesseraReader_ListReaders"));
    if (list == nullptr) {
        return std::nullopt;
    }
    const std::optional<std::string> text = ReadText(list);
    if (!text) {
        const auto reason = LastError();
        error = reason && !reason->text.empty() ? reason->text : "the readers cannot be listed";
        return std::nullopt;
    }
    std::vector<ReaderEntry> entries;
    for (const std::string& line : SplitLines(*text, '\n')) {
        // Each line holds up to four tab-separated fields: port, name, state, detail. Missing
        // fields are empty, and a port that is not a number becomes 0.
        std::vector<std::string> fields = SplitLines(line + "\t", '\t');
        fields.resize(4);
        ReaderEntry entry;
        try {
            entry.port = std::stoi(fields[0]);
        } catch (const std::exception&) {
            entry.port = 0;
        }
        entry.name = fields[1];
        entry.state = fields[2];
        entry.detail = fields[3];
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<uint16_t> ReaderLibrary::StatusOf(const std::string& port_name,
                                                const Bytes& command) const {
    const auto open = As<CT_open_fn>(Symbol("CT_open"));
    const auto close = As<CT_close_fn>(Symbol("CT_close"));
    const auto exchange = As<ICC_tsi_api_fn>(Symbol("ICC_tsi_api"));
    if (open == nullptr || close == nullptr || exchange == nullptr) {
        return std::nullopt;
    }
    const int32_t handle = open(port_name.c_str());
    // A handle of 0 means the port could not be opened.
    if (handle == 0) {
        return std::nullopt;
    }
    uint8_t response[TESSERA_READER_BUFFER_ROOM] = {};
    uint8_t length = TESSERA_READER_BUFFER_ROOM;
    const int32_t status =
        exchange(handle, static_cast<uint32_t>(command.size()), command.data(), &length, response);
    // The port is closed before the status is checked, and a failed close also discards the
    // result.
    if (close(handle) != 0 || status <= 0 || status > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(status);
}

// Returns the first library's reason with a nonzero code. If each one reports code 0, it returns
// the last such reason, and nullopt when none export the function.
std::optional<ReaderReason> LastReaderError(Edition edition) {
    std::optional<ReaderReason> any;
    for (const ReaderLibrary& library : ReaderLibrary::Loaded(edition)) {
        if (auto reason = library.LastError()) {
            if (reason->code != 0) {
                return reason;
            }
            any = reason;
        }
    }
    return any;
}

std::optional<uint16_t> LastCardStatus(Edition edition) {
    for (const ReaderLibrary& library : ReaderLibrary::Loaded(edition)) {
        if (auto status = library.LastCardStatus()) {
            return status;
        }
    }
    return std::nullopt;
}

// A 0x63Cx status holds the tries left in its low nibble, so 0x63C2 gives 2. 0x6983 means blocked,
// with 0 tries. Any other status carries no count.
std::optional<int> TriesLeft(uint16_t status) {
    if ((status & 0xFFF0) == 0x63C0) {
        return status & 0x0F;
    }
    if (status == 0x6983) {
        return 0;
    }
    return std::nullopt;
}

std::string TriesText(int tries) {
    if (tries == 0) {
        return "no tries left (blocked)";
    }
    return std::to_string(tries) + (tries == 1 ? " try left" : " tries left");
}

}  // namespace tessera::tool
