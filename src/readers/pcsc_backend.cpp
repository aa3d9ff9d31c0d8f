// The PC/SC backend: port COMn is the n-th reader the PC/SC service lists, or, with
// TESSERA_READER=pcsc:<text>, the first reader whose name contains <text> whatever the port.
//
// Every PC/SC call runs on the slot's own helper thread (BoundedWorker) and is waited for at most
// TESSERA_PCSC_TIMEOUT_MS: a card or driver that stops answering blocks inside the service, and
// PC/SC has no way to cancel an exchange.  A slot whose call missed its deadline is given up: it
// answers 6F00 from then on, and its connection is released once the stuck call returns.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "bounded_worker.h"
#include "pcsc_api.h"
#include "pcsc_readers.h"
#include "process_end.h"
#include "tessera/card/platform.h"
#include "tessera/card/status.h"

namespace tessera::reader {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace sw = card::sw;

constexpr pcsc::Dword kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
// Enough for 256 data bytes and the status word of any short-APDU answer.
constexpr size_t kReceiveRoom = 258;
// GET RESPONSE rounds for one command: far above the product's 200-byte answers.
constexpr int kMaxGetResponses = 8;
constexpr size_t kMaxJoinedData = 1024;

struct Settings {
    milliseconds timeout{60000};   // bound of every call that reaches the service or the card
    milliseconds card_wait{1000};  // how long CT_open and ICC_reset wait for a card to appear
};

milliseconds MillisecondsFromEnvironment(const char* name, milliseconds fallback, long low,
                                         long high) {
    const auto text = card::platform::GetEnvironment(name);
    if (!text || text->empty()) {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || value < low || value > high) {
        return fallback;
    }
    return milliseconds(value);
}

Settings SettingsFromEnvironment() {
    Settings s;
    s.timeout = MillisecondsFromEnvironment("TESSERA_PCSC_TIMEOUT_MS", s.timeout, 100, 3600000);
    s.card_wait = MillisecondsFromEnvironment("TESSERA_PCSC_CARD_WAIT_MS", s.card_wait, 0, 600000);
    return s;
}

// The PC/SC side of one open reader.  Touched only by jobs on the slot's helper thread.
struct Link {
    pcsc::Context context = 0;
    bool has_context = false;
    std::string reader;
    pcsc::Handle card = 0;
    bool connected = false;
    pcsc::Dword protocol = 0;

    void Release(pcsc::Dword disposition) {
        if (connected) {
            SCardDisconnect(card, disposition);
            connected = false;
        }
        if (has_context) {
            SCardReleaseContext(context);
            has_context = false;
        }
    }
};

// The reader-error code for a PC/SC result: the service gone, a card held elsewhere, or other.
int32_t ErrorCodeOf(pcsc::Long rv) {
    if (rv == static_cast<pcsc::Long>(SCARD_E_NO_SERVICE) ||
        rv == static_cast<pcsc::Long>(SCARD_E_SERVICE_STOPPED)) {
        return TESSERA_READER_E_NO_SERVICE;
    }
    if (rv == static_cast<pcsc::Long>(SCARD_E_SHARING_VIOLATION)) {
        return TESSERA_READER_E_CARD_BUSY;
    }
    if (rv == static_cast<pcsc::Long>(SCARD_E_NO_SMARTCARD) ||
        rv == static_cast<pcsc::Long>(SCARD_W_REMOVED_CARD)) {
        return TESSERA_READER_E_NO_CARD;
    }
    if (rv == static_cast<pcsc::Long>(SCARD_W_UNRESPONSIVE_CARD)) {
        return TESSERA_READER_E_CARD_MUTE;
    }
    if (rv == static_cast<pcsc::Long>(SCARD_E_UNKNOWN_READER) ||
        rv == static_cast<pcsc::Long>(SCARD_E_READER_UNAVAILABLE)) {
        return TESSERA_READER_E_NO_READER;
    }
    return TESSERA_READER_E_OTHER;
}

bool EstablishContext(Link& link, ReaderError& error) {
    if (link.has_context && SCardIsValidContext(link.context) == SCARD_S_SUCCESS) {
        return true;
    }
    if (link.has_context) {
        SCardReleaseContext(link.context);
        link.has_context = false;
    }
    const pcsc::Long rv =
        SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &link.context);
    if (rv != SCARD_S_SUCCESS) {
        error.Set(ErrorCodeOf(rv) == TESSERA_READER_E_OTHER ? TESSERA_READER_E_NO_SERVICE
                                                            : ErrorCodeOf(rv),
                  "cannot reach the PC/SC service: " + pcsc::ErrorText(rv));
        return false;
    }
    link.has_context = true;
    return true;
}

// Waits up to `wait` for a card in the link's reader, then connects to it in shared mode.
bool ConnectCard(Link& link, milliseconds wait, ReaderError& error) {
    pcsc::ReaderState state{};
    state.szReader = link.reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    pcsc::Long rv = pcsc::GetStatusChange(link.context, 0, &state, 1);
    const auto deadline = Clock::now() + wait;
    while (rv == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT) == 0) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        state.dwCurrentState = state.dwEventState & ~static_cast<pcsc::Dword>(SCARD_STATE_CHANGED);
        rv = pcsc::GetStatusChange(link.context, static_cast<pcsc::Dword>(left.count()), &state, 1);
        if (rv == static_cast<pcsc::Long>(SCARD_E_TIMEOUT)) {
            rv = SCARD_S_SUCCESS;
            break;
        }
    }
    if (rv != SCARD_S_SUCCESS) {
        error.Set(ErrorCodeOf(rv), link.reader + ": " + pcsc::ErrorText(rv));
        return false;
    }
    if ((state.dwEventState & SCARD_STATE_PRESENT) == 0) {
        error.Set(TESSERA_READER_E_NO_CARD, link.reader + ": no card in the reader");
        return false;
    }
    if ((state.dwEventState & SCARD_STATE_MUTE) != 0) {
        error.Set(TESSERA_READER_E_CARD_MUTE, link.reader + ": the card does not answer to reset");
        return false;
    }
    rv = pcsc::Connect(link.context, link.reader.c_str(), kProtocols, &link.card, &link.protocol);
    if (rv != SCARD_S_SUCCESS) {
        error.Set(ErrorCodeOf(rv), link.reader + ": cannot connect: " + pcsc::ErrorText(rv));
        return false;
    }
    link.connected = true;
    return true;
}

const SCARD_IO_REQUEST* ProtocolPci(pcsc::Dword protocol) {
    return protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
}

// Whether a 61xx answer hides data worth fetching.  Case 2 (header + Le) and case 4 (header + Lc
// + data + Le) expect data; so do the product's commands with data and no Le that answer with
// data (signing, decryption): a T=0 card cannot send data in the answer to a command that carries
// data, and announces them with 61xx.  The product takes 61xx as a failure for every command
// but SELECT.  SELECT never: the product takes 61xx as success there and never reads what a
// SELECT returns, and its "00 A4 00 00 00" means Lc 0, not Le 256.  A header alone asks for
// nothing.
bool ExpectsData(std::span<const uint8_t> command) {
    constexpr uint8_t kSelect = 0xA4;
    if (command[1] == kSelect) {
        return false;
    }
    if (command.size() == 5) {
        return true;
    }
    if (command.size() > 5) {
        const size_t lc = command[4];
        return lc != 0 && (command.size() == 5 + lc || command.size() == 6 + lc);
    }
    return false;
}

struct Exchange {
    pcsc::Long rv = SCARD_S_SUCCESS;
    std::vector<uint8_t> data;
    uint16_t status = 0;
};

Exchange TransmitOnce(const Link& link, const uint8_t* command, size_t length) {
    Exchange out;
    uint8_t receive[kReceiveRoom];
    pcsc::Dword received = sizeof receive;
    out.rv = SCardTransmit(link.card, ProtocolPci(link.protocol), command,
                           static_cast<pcsc::Dword>(length), nullptr, receive, &received);
    if (out.rv != SCARD_S_SUCCESS) {
        return out;
    }
    if (received < 2 || received > sizeof receive) {
        out.rv = static_cast<pcsc::Long>(SCARD_E_NOT_TRANSACTED);
        return out;
    }
    out.data.assign(receive, receive + received - 2);
    out.status = static_cast<uint16_t>((receive[received - 2] << 8) | receive[received - 1]);
    return out;
}

// Another connection to the card (another handle of this process, another application) reset
// it or powered it down: the service refuses this connection's calls until it takes the card up
// again, and the command was never sent.  The card's session is gone, as for the virtual card
// when another handle resets it; the next commands find the card as it is now, and a command that
// needed the lost session gets the card's own refusal.  Not within GET RESPONSE rounds: there the
// command already ran and its answer is lost.
bool Resynchronise(Link& link) {
    return SCardReconnect(link.card, SCARD_SHARE_SHARED, kProtocols, SCARD_LEAVE_CARD,
                          &link.protocol) == SCARD_S_SUCCESS;
}

class PcscSlot final : public CardSlot {
  public:
    explicit PcscSlot(Settings settings) : settings_(settings), link_(std::make_shared<Link>()) {}

    ~PcscSlot() override {
        // Resetting on close ends the card session: the next application finds no PIN verified.
        // At the end of a Windows process the helper thread is gone and the job never runs; the
        // PC/SC service takes back the connections of the ended process.
        auto link = link_;
        auto release = [link] { link->Release(SCARD_RESET_CARD); };
        if (broken_ || ProcessIsEnding()) {
            worker_.Post(std::move(release));  // runs once the stuck call returns
        } else {
            worker_.Run(std::move(release), settings_.timeout);
        }
    }

    bool Open(unsigned port_number, const std::string& name_part, ReaderError& error) {
        struct Outcome {
            bool ok = false;
            ReaderError error;
        };
        auto outcome = std::make_shared<Outcome>();
        auto link = link_;
        const milliseconds wait = settings_.card_wait;
        const bool finished = Call(
            [link, outcome, port_number, name_part, wait] {
                if (!EstablishContext(*link, outcome->error)) {
                    return;
                }
                std::vector<std::string> names;
                if (std::string listing_error;
                    !pcsc::ListReaderNames(link->context, names, listing_error)) {
                    outcome->error.Set(TESSERA_READER_E_NO_SERVICE, listing_error);
                    link->Release(SCARD_LEAVE_CARD);
                    return;
                }
                std::string listed;
                for (const auto& n : names) {
                    listed += (listed.empty() ? "" : ", ") + ("\"" + n + "\"");
                }
                if (name_part.empty()) {
                    if (port_number == 0 || port_number > names.size()) {
                        outcome->error.Set(TESSERA_READER_E_NO_READER,
                                           "no PC/SC reader number " + std::to_string(port_number) +
                                               " (the service lists " +
                                               std::to_string(names.size()) +
                                               (names.empty() ? "" : ": " + listed) + ")");
                        link->Release(SCARD_LEAVE_CARD);
                        return;
                    }
                    link->reader = names[port_number - 1];
                } else {
                    // The reader of that very name, else the first whose name contains it.
                    auto it = std::find(names.begin(), names.end(), name_part);
                    if (it == names.end()) {
                        it = std::find_if(names.begin(), names.end(), [&](const auto& n) {
                            return n.find(name_part) != std::string::npos;
                        });
                    }
                    if (it == names.end()) {
                        outcome->error.Set(TESSERA_READER_E_NO_READER,
                                           "no PC/SC reader name contains \"" + name_part +
                                               "\" (the service lists " +
                                               (names.empty() ? std::string("none") : listed) +
                                               ")");
                        link->Release(SCARD_LEAVE_CARD);
                        return;
                    }
                    link->reader = *it;
                }
                if (!ConnectCard(*link, wait, outcome->error)) {
                    link->Release(SCARD_LEAVE_CARD);
                    return;
                }
                outcome->ok = true;
            },
            settings_.timeout + settings_.card_wait);
        if (!finished) {
            error.Set(TESSERA_READER_E_OTHER,
                      "the PC/SC service did not answer within " + TimeoutText());
            return false;
        }
        error = outcome->error;
        return outcome->ok;
    }

    uint16_t Reset(Bytes& reset_data, ReaderError& error) override {
        if (broken_) {
            error.Set(TESSERA_READER_E_OTHER, "given up after a PC/SC call that did not return");
            return sw::kNoPreciseDiagnosis;
        }
        struct Outcome {
            bool ok = false;
            ReaderError error;
            Bytes atr;
        };
        auto outcome = std::make_shared<Outcome>();
        auto link = link_;
        const milliseconds wait = settings_.card_wait;
        const bool finished = Call(
            [link, outcome, wait] {
                if (link->connected) {
                    const pcsc::Long rv = SCardReconnect(link->card, SCARD_SHARE_SHARED, kProtocols,
                                                         SCARD_RESET_CARD, &link->protocol);
                    if (rv != SCARD_S_SUCCESS) {
                        // A card that was pulled and put back needs a new connection.
                        SCardDisconnect(link->card, SCARD_LEAVE_CARD);
                        link->connected = false;
                    }
                }
                if (!link->connected) {
                    if (!EstablishContext(*link, outcome->error) ||
                        !ConnectCard(*link, wait, outcome->error)) {
                        return;
                    }
                    // A fresh connection may find the card as another application left it.
                    const pcsc::Long rv = SCardReconnect(link->card, SCARD_SHARE_SHARED, kProtocols,
                                                         SCARD_RESET_CARD, &link->protocol);
                    if (rv != SCARD_S_SUCCESS) {
                        outcome->error.Set(ErrorCodeOf(rv),
                                           link->reader + ": reset failed: " + pcsc::ErrorText(rv));
                        return;
                    }
                }
                char name[pcsc::kMaxReaderName];
                pcsc::Dword name_length = sizeof name;
                pcsc::Dword state = 0;
                pcsc::Dword protocol = 0;
                unsigned char atr[pcsc::kMaxAtr];
                pcsc::Dword atr_length = sizeof atr;
                const pcsc::Long rv = pcsc::Status(link->card, name, &name_length, &state,
                                                   &protocol, atr, &atr_length);
                if (rv != SCARD_S_SUCCESS) {
                    outcome->error.Set(ErrorCodeOf(rv),
                                       link->reader + ": no card status: " + pcsc::ErrorText(rv));
                    return;
                }
                outcome->atr.assign(atr, atr + std::min<size_t>(atr_length, sizeof atr));
                outcome->ok = !outcome->atr.empty();
                if (!outcome->ok) {
                    outcome->error.Set(TESSERA_READER_E_CARD_MUTE,
                                       link->reader + ": the card gave no ATR");
                }
            },
            settings_.timeout + settings_.card_wait);
        if (!finished) {
            error.Set(TESSERA_READER_E_CARD_MUTE,
                      "the card did not answer within " + TimeoutText());
            return sw::kNoPreciseDiagnosis;
        }
        if (!outcome->ok) {
            error = outcome->error;
            return sw::kNoPreciseDiagnosis;
        }
        reset_data = std::move(outcome->atr);
        return sw::kOk;
    }

    Response Transmit(std::span<const uint8_t> command) override {
        if (broken_ || command.size() < 4) {
            return Response{sw::kNoPreciseDiagnosis, {}};
        }
        struct Outcome {
            bool ok = false;
            Response response;
        };
        auto outcome = std::make_shared<Outcome>();
        auto link = link_;
        auto apdu = std::make_shared<const Bytes>(command.begin(), command.end());
        const bool finished = Call(
            [link, outcome, apdu] {
                if (!link->connected) {
                    return;
                }
                Exchange answer = TransmitOnce(*link, apdu->data(), apdu->size());
                if (answer.rv == static_cast<pcsc::Long>(SCARD_W_RESET_CARD) &&
                    Resynchronise(*link)) {
                    answer = TransmitOnce(*link, apdu->data(), apdu->size());
                }
                if (answer.rv != SCARD_S_SUCCESS) {
                    return;
                }
                Bytes joined = std::move(answer.data);
                uint16_t status = answer.status;
                // T=0: the card announces data with 61xx and hands them to GET RESPONSE.
                // 6Cxx (wrong Le) goes back to the caller, who repeats the read its own way.
                const uint8_t channel = (*apdu)[0] & 0x03;
                for (int round = 0; (status >> 8) == 0x61 && ExpectsData(*apdu) &&
                                    round < kMaxGetResponses && joined.size() < kMaxJoinedData;
                     ++round) {
                    const uint8_t get_response[5] = {channel, 0xC0, 0x00, 0x00,
                                                     static_cast<uint8_t>(status & 0xFF)};
                    Exchange more = TransmitOnce(*link, get_response, sizeof get_response);
                    if (more.rv != SCARD_S_SUCCESS) {
                        return;
                    }
                    joined.insert(joined.end(), more.data.begin(), more.data.end());
                    status = more.status;
                }
                outcome->response = Response{status, std::move(joined)};
                outcome->ok = true;
            },
            settings_.timeout);
        if (!finished || !outcome->ok) {
            return Response{sw::kNoPreciseDiagnosis, {}};
        }
        return std::move(outcome->response);
    }

  private:
    bool Call(std::function<void()> job, milliseconds timeout) {
        if (worker_.Run(std::move(job), timeout)) {
            return true;
        }
        broken_ = true;
        return false;
    }

    std::string TimeoutText() const {
        return std::to_string(settings_.timeout.count()) + " ms (TESSERA_PCSC_TIMEOUT_MS)";
    }

    Settings settings_;
    std::shared_ptr<Link> link_;
    bool broken_ = false;
    BoundedWorker worker_;  // last: destroyed first, after the release job was queued
};

class PcscBackend final : public ReaderBackend {
  public:
    explicit PcscBackend(std::string name_part) : name_part_(std::move(name_part)) {}

    std::shared_ptr<CardSlot> Open(const std::string& port, ReaderError& error) override {
        // Port names are checked by the entry points: "COM" and 1..255.
        const unsigned number = static_cast<unsigned>(std::strtoul(port.c_str() + 3, nullptr, 10));
        auto slot = std::make_shared<PcscSlot>(SettingsFromEnvironment());
        if (!slot->Open(number, name_part_, error)) {
            return nullptr;
        }
        return slot;
    }

    std::string Describe() const override {
        return name_part_.empty() ? "pcsc: the PC/SC readers, port n the n-th reader listed"
                                  : "pcsc: the PC/SC reader \"" + name_part_ +
                                        "\" (or the first whose name contains it), on every port";
    }

    // Reader n is reached by port n when no name is set; with a name, the reader it selects is
    // reached by every port, the others by none.
    bool List(std::vector<ReaderListing>& readers, ReaderError& error) override {
        readers.clear();
        std::vector<pcsc::ReaderInfo> infos;
        std::string listing_error;
        if (!pcsc::DescribeReaders(infos, listing_error)) {
            error.Set(TESSERA_READER_E_NO_SERVICE, listing_error);
            return false;
        }
        size_t selected = infos.size();
        if (!name_part_.empty()) {
            for (size_t i = 0; i < infos.size() && selected == infos.size(); ++i) {
                selected = infos[i].name == name_part_ ? i : selected;
            }
            for (size_t i = 0; i < infos.size() && selected == infos.size(); ++i) {
                selected = infos[i].name.find(name_part_) != std::string::npos ? i : selected;
            }
        }
        for (size_t i = 0; i < infos.size(); ++i) {
            ReaderListing listing;
            listing.port =
                name_part_.empty() ? static_cast<unsigned>(i + 1) : (i == selected ? 1U : 0U);
            listing.name = infos[i].name;
            if (!infos[i].card_present) {
                listing.state = "empty";
            } else if (infos[i].card_mute) {
                listing.state = "mute";
            } else {
                listing.state = "card";
                listing.detail = "ATR " + card::ToHex(infos[i].atr);
            }
            readers.push_back(std::move(listing));
        }
        return true;
    }

  private:
    std::string name_part_;
};

}  // namespace

std::unique_ptr<ReaderBackend> MakePcscBackend(const std::string& name_part) {
    return std::make_unique<PcscBackend>(name_part);
}

}  // namespace tessera::reader
