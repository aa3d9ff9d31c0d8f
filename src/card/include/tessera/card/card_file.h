// The card file: a virtual card at rest.  The file IS the card, secrets included (keys, PINs,
// the private key), so it is created readable by its owner only and must be guarded like one.
//
// Layout (version 1): one header line, then a JSON document.
//
//     TESSERA-CARD 1 SHA256=<64 hex digits>\n
//     { ...card... }\n
//
// The digest covers every byte after the header line, so a truncated, corrupted or hand-edited
// file is refused.  Files are replaced atomically; a refused file is never written to.
#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "tessera/card/bytes.h"
#include "tessera/card/card_image.h"

namespace tessera::card {

// What is wrong with a card file, for callers that tell people what to do about it.
enum class CardFileProblem {
    kOther,         // anything else (a save that failed, a folder that cannot be made)
    kMissing,       // no file at the path
    kUnreadable,    // there, but it cannot be read (permissions, a folder, an I/O error)
    kNotACardFile,  // readable, but not a virtual card file (or of a version this build lacks)
    kDamaged,       // a card file whose checksum or content does not hold
    kBusy,          // another process has the card
};

class CardFileError : public std::runtime_error {
  public:
    explicit CardFileError(const std::string& what,
                           CardFileProblem problem = CardFileProblem::kOther)
        : std::runtime_error(what), problem_(problem) {}
    CardFileProblem problem() const { return problem_; }

  private:
    CardFileProblem problem_;
};

// Another process has the card (HoldCard).
class CardBusyError : public CardFileError {
  public:
    explicit CardBusyError(const std::string& what) : CardFileError(what, CardFileProblem::kBusy) {}
};

inline constexpr int kCardFileVersion = 1;
// Far above any real card (16 KiB of files) yet small enough to refuse a wrong file quickly.
inline constexpr size_t kMaxCardFileSize = 1024 * 1024;

Bytes EncodeCardFile(const CardImage& image);
CardImage DecodeCardFile(std::span<const uint8_t> content);  // throws CardFileError

// Throws CardFileError; the message names the file and the reason.
CardImage LoadCardFile(const std::string& path);
void SaveCardFile(const std::string& path, const CardImage& image);

// How long HoldCard waits for another process to let go of the card.
inline constexpr int kCardBusyWaitMilliseconds = 1000;

// A card taken by this process; it is let go when the object is destroyed.
class CardHold {
  public:
    virtual ~CardHold() = default;
};

// Takes the card in the card file for this process, as a serial port is taken: an advisory lock
// on "<path>.lock" beside it.  Each save ends with a new card file, so the lock cannot sit on
// the card file itself.  While another process (or another HoldCard in this one) has the card,
// waits up to wait_ms and then throws CardBusyError; other failures throw CardFileError.  With
// the card held, the temporary files of saves that were killed before their rename are removed:
// they are full copies of the card.
std::unique_ptr<CardHold> HoldCard(const std::string& path,
                                   int wait_ms = kCardBusyWaitMilliseconds);

}  // namespace tessera::card
