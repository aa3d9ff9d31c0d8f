// The virtual backend: port COMn is the card file COMn.card in the card directory.  A card
// serves one process at a time, as a serial port does: the process holds it (HoldCard) while
// any of its handles has it open, and another process's open fails as busy.  The card file is
// read again at every card reset, so a card replaced meanwhile (tessera-card new --force) is
// seen, and saved by the card after every command that changed it.
#include <map>
#include <mutex>

#include "backend.h"
#include "tessera/card/card_file.h"
#include "tessera/card/platform.h"
#include "tessera/card/random_source.h"
#include "tessera/card/status.h"

namespace tessera::reader {
namespace {

using card::CardFileError;
using card::CardFileProblem;
using card::CardImage;
using card::CardOs;

// The ports the product can reach: it opens COM1 to COM4 only.
constexpr unsigned kListedPorts = 4;

int32_t ErrorCode(const CardFileError& error) {
    switch (error.problem()) {
        case CardFileProblem::kMissing:
            return TESSERA_READER_E_CARD_FILE_MISSING;
        case CardFileProblem::kUnreadable:
            return TESSERA_READER_E_CARD_FILE_UNREADABLE;
        case CardFileProblem::kNotACardFile:
            return TESSERA_READER_E_NOT_A_CARD_FILE;
        case CardFileProblem::kDamaged:
            return TESSERA_READER_E_CARD_FILE_DAMAGED;
        case CardFileProblem::kBusy:
            return TESSERA_READER_E_CARD_BUSY;
        case CardFileProblem::kOther:
            break;
    }
    return TESSERA_READER_E_OTHER;
}

std::string CardDirectory() {
    if (auto dir = card::platform::GetEnvironment("TESSERA_CARD_DIR"); dir && !dir->empty()) {
        return *dir;
    }
    return card::platform::DefaultCardDirectory();
}

class VirtualSlot final : public CardSlot {
  public:
    VirtualSlot(std::string path, std::unique_ptr<card::CardHold> hold, CardImage image,
                std::shared_ptr<card::RandomSource> random)
        : path_(std::move(path)), hold_(std::move(hold)), random_(std::move(random)) {
        Load(std::move(image));
    }

    uint16_t Reset(Bytes& reset_data, ReaderError& error) override {
        try {
            Load(card::LoadCardFile(path_));
        } catch (const CardFileError& e) {
            // The card was pulled or damaged: no answer to reset, and the old state is gone.
            card_.reset();
            error.Set(ErrorCode(e), e.what());
            return card::sw::kNoPreciseDiagnosis;
        }
        reset_data = card_->Reset();
        return card::sw::kOk;
    }

    Response Transmit(std::span<const uint8_t> command) override {
        if (!card_) {
            return Response{card::sw::kNoPreciseDiagnosis, {}};
        }
        return card_->Transmit(command);
    }

  private:
    void Load(CardImage image) {
        const std::string path = path_;
        card_ = std::make_unique<CardOs>(
            std::move(image), random_,
            [path](const CardImage& changed) { card::SaveCardFile(path, changed); });
    }

    std::string path_;
    std::unique_ptr<card::CardHold> hold_;  // for as long as any handle has the slot
    std::shared_ptr<card::RandomSource> random_;
    std::unique_ptr<CardOs> card_;
};

class VirtualBackend final : public ReaderBackend {
  public:
    std::shared_ptr<CardSlot> Open(const std::string& port, ReaderError& error) override {
        const std::string directory = CardDirectory();
        if (directory.empty()) {
            error.Set(TESSERA_READER_E_OTHER, "no card directory: set TESSERA_CARD_DIR or HOME");
            return nullptr;
        }
        const std::string path = card::platform::JoinPath(directory, port + ".card");
        // Every open checks the card file, also when the port is already open.
        CardImage image;
        try {
            image = card::LoadCardFile(path);
        } catch (const CardFileError& e) {
            error.Set(ErrorCode(e), e.what());
            return nullptr;
        }
        // Two handles on one port share the one card, as two opens of one reader would.
        if (auto it = slots_.find(path); it != slots_.end()) {
            if (auto slot = it->second.lock()) {
                return slot;
            }
        }
        // The first handle takes the card for the process, and reads it again once it has it:
        // the process that had it before may have changed it meanwhile.
        std::unique_ptr<card::CardHold> hold;
        try {
            hold = card::HoldCard(path);
            image = card::LoadCardFile(path);
        } catch (const CardFileError& e) {
            error.Set(ErrorCode(e), e.what());
            return nullptr;
        }
        // The random stream outlives reloads, so a seeded stream does not restart at each reset.
        auto& random = randoms_[path];
        if (!random) {
            random = card::MakeRandomFromEnvironment();
        }
        auto slot = std::make_shared<VirtualSlot>(path, std::move(hold), std::move(image), random);
        slots_[path] = slot;
        return slot;
    }

    std::string Describe() const override {
        const std::string directory = CardDirectory();
        return "virtual: card files COMn.card in " +
               (directory.empty() ? std::string("(no folder: set TESSERA_CARD_DIR or HOME)")
                                  : directory);
    }

    bool List(std::vector<ReaderListing>& readers, ReaderError& error) override {
        readers.clear();
        const std::string directory = CardDirectory();
        if (directory.empty()) {
            error.Set(TESSERA_READER_E_OTHER, "no card directory: set TESSERA_CARD_DIR or HOME");
            return false;
        }
        for (unsigned port = 1; port <= kListedPorts; ++port) {
            ReaderListing listing;
            listing.port = port;
            listing.name = "COM" + std::to_string(port);
            const std::string path = card::platform::JoinPath(directory, listing.name + ".card");
            try {
                const CardImage image = card::LoadCardFile(path);
                listing.state = "card";
                listing.detail = path;
                const auto open = slots_.find(path);
                // A card that another process holds cannot be used from here; asking takes it
                // for a moment, without waiting.
                if (open == slots_.end() || open->second.expired()) {
                    const auto held = card::HoldCard(path, 0);  // let go at once
                }
            } catch (const card::CardBusyError& e) {
                listing.state = "busy";
                listing.detail = e.what();
            } catch (const CardFileError& e) {
                listing.state = e.problem() == CardFileProblem::kMissing ? "empty" : "unusable";
                listing.detail = e.what();
            }
            readers.push_back(std::move(listing));
        }
        return true;
    }

  private:
    std::map<std::string, std::weak_ptr<VirtualSlot>> slots_;
    std::map<std::string, std::shared_ptr<card::RandomSource>> randoms_;
};

}  // namespace

std::unique_ptr<ReaderBackend> MakeBackend(const std::string& setting, ReaderError& error) {
    if (setting.empty() || setting == "virtual") {
        return std::make_unique<VirtualBackend>();
    }
    if (setting == "pcsc" || setting.starts_with("pcsc:")) {
        return MakePcscBackend(setting.size() > 5 ? setting.substr(5) : std::string());
    }
    error.Set(TESSERA_READER_E_BACKEND,
              "TESSERA_READER=" + setting +
                  ": unknown reader backend (use \"virtual\", \"pcsc\" or \"pcsc:<reader name "
                  "or part of one>\")");
    return nullptr;
}

}  // namespace tessera::reader
