// Where a reader library's card lives: the virtual backend serves card files, the PC/SC backend
// real readers (and virtual cards served to the PC/SC service).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tessera/card/bytes.h"
#include "tessera/card/card_os.h"

namespace tessera::reader {

using card::Bytes;
using card::Response;

// One card in one reader slot.
class CardSlot {
  public:
    virtual ~CardSlot() = default;
    // Powers the card up; returns 0x9000 and the reset data, or an error status.
    virtual uint16_t Reset(Bytes& reset_data, std::string& error) = 0;
    virtual Response Transmit(std::span<const uint8_t> command) = 0;
};

class ReaderBackend {
  public:
    virtual ~ReaderBackend() = default;
    // The slot behind a port name ("COM1"); nullptr with a reason when there is none.
    virtual std::shared_ptr<CardSlot> Open(const std::string& port, std::string& error) = 0;
};

// The backend a TESSERA_READER value names: unset, empty or "virtual" give the card files;
// "pcsc" the PC/SC readers by number, "pcsc:<text>" the first PC/SC reader whose name contains
// <text>.  nullptr with a reason for anything else.
std::unique_ptr<ReaderBackend> MakeBackend(const std::string& setting, std::string& error);

// The PC/SC backend (pcsc_backend.cpp); an empty name_part selects readers by port number.
std::unique_ptr<ReaderBackend> MakePcscBackend(const std::string& name_part, std::string& error);

}  // namespace tessera::reader
