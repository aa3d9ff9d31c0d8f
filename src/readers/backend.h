// Where a reader library's card lives: the virtual backend serves card files, the PC/SC backend
// real readers (and virtual cards served to the PC/SC service).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tessera/card/bytes.h"
#include "tessera/card/card_os.h"
#include "tessera/reader_extras.h"

namespace tessera::reader {

using card::Bytes;
using card::Response;

// Why a reader did not open or reset: a TESSERA_READER_E_* code and the reason in words.
struct ReaderError {
    int32_t code = TESSERA_READER_OK;
    std::string text;

    void Set(int32_t error_code, std::string error_text) {
        code = error_code;
        text = std::move(error_text);
    }
};

// One reader a backend serves, for TesseraReader_ListReaders.
struct ReaderListing {
    unsigned port = 0;  // the port number that reaches it, 0 for none
    std::string name;
    std::string state;  // card, empty, mute, unusable, busy
    std::string detail;
};

// One card in one reader slot.
class CardSlot {
  public:
    virtual ~CardSlot() = default;
    // Powers the card up; returns 0x9000 and the reset data, or an error status.
    virtual uint16_t Reset(Bytes& reset_data, ReaderError& error) = 0;
    virtual Response Transmit(std::span<const uint8_t> command) = 0;
};

class ReaderBackend {
  public:
    virtual ~ReaderBackend() = default;
    // The slot behind a port name ("COM1"); nullptr with a reason when there is none.
    virtual std::shared_ptr<CardSlot> Open(const std::string& port, ReaderError& error) = 0;
    // The backend in words, with where it finds its cards.
    virtual std::string Describe() const = 0;
    // Every reader it serves, with its card state; false with a reason when it cannot tell.
    virtual bool List(std::vector<ReaderListing>& readers, ReaderError& error) = 0;
};

// The backend a TESSERA_READER value names: unset, empty or "virtual" give the card files;
// "pcsc" the PC/SC readers by number, "pcsc:<text>" the PC/SC reader named <text>, else the
// first whose name contains <text>.  nullptr with a reason for anything else.
std::unique_ptr<ReaderBackend> MakeBackend(const std::string& setting, ReaderError& error);

// The PC/SC backend (pcsc_backend.cpp); an empty name_part selects readers by port number.
std::unique_ptr<ReaderBackend> MakePcscBackend(const std::string& name_part);

}  // namespace tessera::reader
