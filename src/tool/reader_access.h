// The reader library behind the product, reached directly for what the product does not pass
// on: why a port did not open, the card's last answer (PIN tries), the backend and the readers.
// Only this project's reader libraries have the extras (tessera/reader_extras.h); with another
// reader library each question has no answer and the tool says less.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data.h"
#include "product.h"

namespace tessera::tool {

struct ReaderReason {
    int32_t code = 0;  // TESSERA_READER_E_*
    std::string text;
};

struct ReaderEntry {
    int port = 0;  // the -p value that reaches it, 0 for none
    std::string name;
    std::string state;  // card, empty, mute, unusable, busy
    std::string detail;
};

class ReaderLibrary {
  public:
    // The edition's reader libraries that are loaded in the process, in the order the product
    // tries them (token edition: OrrinUsbToken, then tessera; issuing edition: tessera).
    static std::vector<ReaderLibrary> Loaded(Edition edition);
    // The first of them that loads, by the library search, whether or not the product loaded
    // it; nullopt when none does.
    static std::optional<ReaderLibrary> Find(Edition edition);

    const std::string& name() const { return name_; }
    // The file it was loaded from; its name when the system does not tell.
    std::string Path() const;

    std::optional<ReaderReason> LastError() const;
    std::optional<uint16_t> LastCardStatus() const;
    std::optional<std::string> Backend() const;
    // nullopt when it cannot list; `error` then says why (empty: it has no list).
    std::optional<std::vector<ReaderEntry>> ListReaders(std::string& error) const;

    // Opens the port on a handle of its own, sends one command and closes again: the answer's
    // status word, nullopt when the port does not open.
    std::optional<uint16_t> StatusOf(const std::string& port_name, const Bytes& command) const;

  private:
    ReaderLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
    void* Symbol(const char* name) const;

    std::string name_;
    void* handle_ = nullptr;
};

// The reason the edition's reader library gives for this thread's latest failed open or reset,
// nullopt when it has none to give.
std::optional<ReaderReason> LastReaderError(Edition edition);
// The status word of the latest card answer on this thread, nullopt when it cannot tell.
std::optional<uint16_t> LastCardStatus(Edition edition);

// The tries a 63Cx or 6983 status word tells of: nullopt for any other status word.
std::optional<int> TriesLeft(uint16_t status);
// "1 try left", "2 tries left", "no tries left (blocked)".
std::string TriesText(int tries);

}  // namespace tessera::tool
