// winscard.dll for tests under Wine: the PC/SC calls of the reader libraries over card files
// served by the virtual card's operating system.  winscard_double.h describes the readers, the
// environment and the controls.
#include "winscard_double.h"

// The PCI structures are defined here, not imported.
#define WINSCARDDATA
#include <windows.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessera/card/card_file.h"
#include "tessera/card/card_os.h"
#include "tessera/card/platform.h"
#include "tessera/card/random_source.h"

extern "C" {
// Defined with WINSCARDDATA so this library supplies the protocol control blocks that callers pass
// back to SCardTransmit as send_pci.
extern const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
extern const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
extern const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}

namespace {

namespace card = tessera::card;
using card::Bytes;

// Results are LONG; the headers spell them as DWORD or HRESULT constants.
constexpr LONG Result(DWORD code) {
    // Lets the DWORD and HRESULT error constants be returned as the LONG that every PC/SC call
    // gives back.
    return static_cast<LONG>(code);
}

// The GET RESPONSE instruction byte, which Serve recognizes in T=0 mode.
constexpr uint8_t kGetResponse = 0xC0;
// Drops the CHANGED bit and the upper 16 bits, so a state a caller passes back from an earlier
// call compares equal to an unchanged event.
constexpr DWORD kStateMask = 0xFFFF & ~static_cast<DWORD>(SCARD_STATE_CHANGED);

// One reader slot per path in TESSERA_WINSCARD_CARDS. `card` is set only while powered, and `atr`
// and `pending` belong to that power-up.
struct Reader {
    std::string name;
    std::string path;
    std::unique_ptr<card::CardOs> card;  // powered while set
    Bytes atr;
    // Connections record this value when they connect; PowerDown increments it, so every older
    // connection then sees SCARD_W_RESET_CARD.
    uint64_t generation = 0;  // counts the card's resets and power-downs
    // T=0: what the last command answered, handed out by GET RESPONSE.
    Bytes pending;
    // The status the card gave with the held data; it is returned with the last GET RESPONSE
    // chunk.
    uint16_t pending_status = 0;
    std::shared_ptr<card::RandomSource> random;
};

struct Connection {
    // Index into State::readers, which stays stable because ConfigureReaders rebuilds the list
    // only while no connection exists.
    size_t reader = 0;
    SCARDCONTEXT context = 0;
    uint64_t generation = 0;
    DWORD protocol = 0;
    bool exclusive = false;
};

// A single mutex guards every field. Contexts and card handles draw from the same counter,
// next_handle, so no context value ever equals a card handle.
struct State {
    std::mutex mutex;
    std::vector<Reader> readers;
    std::map<SCARDCONTEXT, bool> contexts;
    std::map<SCARDHANDLE, Connection> connections;
    ULONG_PTR next_handle = 0x7000;
    uint32_t stall_ms = 0;
    // A one-shot result that the next SCardTransmit on a valid handle returns in place of talking
    // to the card.
    LONG fail_next = SCARD_S_SUCCESS;
    uint32_t transmits = 0;
};

State& Global() {
    static State state;
    return state;
}

bool ServiceStopped() {
    // Read on each call, so a test can stop and restart the service between calls.
    return card::platform::GetEnvironment("TESSERA_WINSCARD_SERVICE").value_or("") == "stopped";
}

// Anything other than "T0", including an unset variable, serves T=1.
DWORD ServedProtocol() {
    return card::platform::GetEnvironment("TESSERA_WINSCARD_PROTOCOL").value_or("") == "T0"
               ? SCARD_PROTOCOL_T0
               : SCARD_PROTOCOL_T1;
}

// The readers of TESSERA_WINSCARD_CARDS; kept while any card is connected.
void ConfigureReaders(State& s) {
    // Returns early while any connection exists, keeping each connection's reader index valid.
    // Otherwise the list and all card state are rebuilt, so any powered card is dropped.
    if (!s.connections.empty()) {
        return;
    }
    s.readers.clear();
    const std::string list = card::platform::GetEnvironment("TESSERA_WINSCARD_CARDS").value_or("");
    size_t start = 0;
    // Splits on ';'. For example, "a;b" gives readers 0 and 1, and a trailing ';' adds nothing.
    // "a;;b" gives a middle reader with an empty path, which never shows a card.
    while (start < list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        Reader reader;
        // Names come from the position in the list, not from the path, so a reader keeps its name
        // only while the list keeps its order.
        reader.name = "Tessera Double Reader " + std::to_string(s.readers.size());
        reader.path = list.substr(start, end - start);
        reader.random = card::MakeRandomFromEnvironment();
        s.readers.push_back(std::move(reader));
        start = end + 1;
    }
}

bool CardPresent(const Reader& reader) {
    // A card counts as present as long as its file exists; deleting the file acts as pulling the
    // card.
    return !reader.path.empty() && card::platform::FileExists(reader.path);
}

void PowerDown(Reader& reader) {
    reader.card.reset();
    reader.atr.clear();
    reader.pending.clear();
    // Increments even when no card was powered, so any power-up or power-down invalidates the
    // connections made before it.
    ++reader.generation;
}

// Reads the card from its file and resets it; false for a mute card.
bool PowerUp(Reader& reader) {
    // Powering down first means the generation moves on even when the load fails.
    PowerDown(reader);
    try {
        // The path is copied into the lambda, so saving does not depend on the Reader slot, which
        // a later ConfigureReaders may clear.
        const std::string path = reader.path;
        reader.card = std::make_unique<card::CardOs>(
            card::LoadCardFile(path), reader.random,
            [path](const card::CardImage& changed) { card::SaveCardFile(path, changed); });
        reader.atr = reader.card->Reset();
        return true;
    } catch (const std::exception&) {
        reader.card.reset();
        return false;
    }
}

Reader* FindReader(State& s, const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (auto& reader : s.readers) {
        // Requires an exact, case-sensitive match with the generated name.
        if (reader.name == name) {
            return &reader;
        }
    }
    return nullptr;
}

// The card behind a connection, or why a call on it fails.
LONG Check(State& s, SCARDHANDLE handle, Connection*& connection, Reader*& reader) {
    // The checks run in a fixed order: service, handle, card removal, then reset. A removed card
    // therefore reports SCARD_W_REMOVED_CARD even when it was also reset.
    if (ServiceStopped()) {
        return Result(SCARD_E_NO_SERVICE);
    }
    const auto it = s.connections.find(handle);
    if (it == s.connections.end()) {
        return Result(SCARD_E_INVALID_HANDLE);
    }
    connection = &it->second;
    reader = &s.readers[connection->reader];
    if (!CardPresent(*reader)) {
        // Finding the file gone powers the card down, which also bumps the generation, so a card
        // that returns needs a reconnect.
        if (reader->card) {
            PowerDown(*reader);
        }
        return Result(SCARD_W_REMOVED_CARD);
    }
    // A missing `card` here means another connection's disconnect powered the reader down.
    if (connection->generation != reader->generation || !reader->card) {
        return Result(SCARD_W_RESET_CARD);
    }
    return SCARD_S_SUCCESS;
}

// A multi-string into a caller's buffer: its length is given back, and the string when it fits.
LONG CopyOut(const std::string& multi, LPSTR out, LPDWORD length) {
    // The SCARD_AUTOALLOCATE convention is not supported, so a buffer is needed for every copy.
    if (length == nullptr || *length == SCARD_AUTOALLOCATE) {
        return Result(SCARD_E_INVALID_PARAMETER);
    }
    const DWORD needed = static_cast<DWORD>(multi.size());
    // A null buffer is a length query: the needed size comes back with success.
    if (out == nullptr) {
        *length = needed;
        return SCARD_S_SUCCESS;
    }
    if (*length < needed) {
        *length = needed;
        return Result(SCARD_E_INSUFFICIENT_BUFFER);
    }
    std::memcpy(out, multi.data(), multi.size());
    *length = needed;
    return SCARD_S_SUCCESS;
}

card::Response Serve(Reader& reader, DWORD protocol, std::span<const uint8_t> command) {
    // T=1 passes the card's answer straight through; only T=0 splits it into an announcement and
    // GET RESPONSE.
    if (protocol != SCARD_PROTOCOL_T0) {
        return reader.card->Transmit(command);
    }
    // GET RESPONSE is recognized by INS and P1 = P2 = 0 only; the class byte is not checked.
    if (command.size() >= 5 && command[1] == kGetResponse && command[2] == 0 && command[3] == 0) {
        if (reader.pending.empty()) {
            return card::Response{0x6985, {}};
        }
        // Le 0 asks for 256 bytes. If more is asked than is held, 0x6C00 | held length is returned
        // and the data are kept.
        const size_t asked = command[4] == 0 ? 256 : command[4];
        if (asked > reader.pending.size()) {
            // The length is truncated to its low byte: 300 held bytes give 0x6C2C.
            return card::Response{static_cast<uint16_t>(0x6C00 | (reader.pending.size() & 0xFF)),
                                  {}};
        }
        card::Response out{reader.pending_status,
                           Bytes(reader.pending.begin(),
                                 reader.pending.begin() + static_cast<std::ptrdiff_t>(asked))};
        reader.pending.erase(reader.pending.begin(),
                             reader.pending.begin() + static_cast<std::ptrdiff_t>(asked));
        // While data remain, the chunk's status announces the rest. For example, 10 bytes held
        // with Le 4 gives 4 bytes with 0x6106, and Le 6 then gives 6 bytes with the card's own
        // status.
        if (!reader.pending.empty()) {
            out.status = static_cast<uint16_t>(0x6100 | (reader.pending.size() & 0xFF));
        }
        return out;
    }
    // Any other command discards the data still held from the previous one.
    reader.pending.clear();
    card::Response answer = reader.card->Transmit(command);
    if (answer.data.empty()) {
        return answer;
    }
    // A T=0 card announces its data and keeps them for GET RESPONSE.
    reader.pending = std::move(answer.data);
    reader.pending_status = answer.status;
    return card::Response{static_cast<uint16_t>(0x6100 | (reader.pending.size() & 0xFF)), {}};
}

// No exception leaves a PC/SC call.
template <typename Call>
LONG Guarded(Call&& call) noexcept {
    // Wraps every exported call so a C caller never sees an exception; any throw becomes
    // SCARD_F_INTERNAL_ERROR.
    try {
        return call();
    } catch (...) {
        return Result(SCARD_F_INTERNAL_ERROR);
    }
}

}  // namespace

extern "C" {

LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    return Guarded([&]() -> LONG {
        if (ServiceStopped()) {
            return Result(SCARD_E_NO_SERVICE);
        }
        if (context == nullptr) {
            return Result(SCARD_E_INVALID_PARAMETER);
        }
        // Scopes other than user and system are refused.
        if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_SYSTEM) {
            return Result(SCARD_E_INVALID_VALUE);
        }
        State& s = Global();
        std::lock_guard lock(s.mutex);
        // Re-reads the card list on each new context, unless a connection is open.
        ConfigureReaders(s);
        const SCARDCONTEXT made = s.next_handle++;
        s.contexts[made] = true;
        *context = made;
        return SCARD_S_SUCCESS;
    });
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT context) {
    return Guarded([&]() -> LONG {
        State& s = Global();
        std::lock_guard lock(s.mutex);
        // Only the context entry is removed; connections opened under it are left in place.
        if (s.contexts.erase(context) == 0) {
            return Result(SCARD_E_INVALID_HANDLE);
        }
        return SCARD_S_SUCCESS;
    });
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT context) {
    return Guarded([&]() -> LONG {
        State& s = Global();
        std::lock_guard lock(s.mutex);
        return s.contexts.contains(context) ? SCARD_S_SUCCESS : Result(SCARD_E_INVALID_HANDLE);
    });
}

LONG WINAPI SCardListReadersA(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length) {
    return Guarded([&]() -> LONG {
        if (ServiceStopped()) {
            return Result(SCARD_E_NO_SERVICE);
        }
        State& s = Global();
        std::lock_guard lock(s.mutex);
        if (!s.contexts.contains(context)) {
            return Result(SCARD_E_INVALID_HANDLE);
        }
        if (s.readers.empty()) {
            return Result(SCARD_E_NO_READERS_AVAILABLE);
        }
        std::string multi;
        for (const auto& reader : s.readers) {
            multi += reader.name;
            multi += '\0';
        }
        multi += '\0';
        return CopyOut(multi, readers, length);
    });
}

LONG WINAPI SCardGetStatusChangeA(SCARDCONTEXT context, DWORD timeout_ms,
                                  LPSCARD_READERSTATEA states, DWORD count) {
    return Guarded([&]() -> LONG {
        if (ServiceStopped()) {
            return Result(SCARD_E_NO_SERVICE);
        }
        // A null array is accepted only with a count of 0, which then waits until timeout with
        // nothing to report.
        if (states == nullptr && count != 0) {
            return Result(SCARD_E_INVALID_PARAMETER);
        }
        // The deadline is fixed once, before polling starts. With a timeout of 0, one pass runs
        // and the call returns SCARD_E_TIMEOUT if nothing changed.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            bool changed = false;
            {
                State& s = Global();
                std::lock_guard lock(s.mutex);
                if (!s.contexts.contains(context)) {
                    return Result(SCARD_E_INVALID_HANDLE);
                }
                for (DWORD i = 0; i < count; ++i) {
                    SCARD_READERSTATEA& state = states[i];
                    Reader* reader = FindReader(s, state.szReader);
                    if (reader == nullptr) {
                        // An unknown name ends the call at once; entries earlier in the array have
                        // already been updated.
                        return Result(SCARD_E_UNKNOWN_READER);
                    }
                    DWORD event = SCARD_STATE_EMPTY;
                    Bytes atr;
                    if (CardPresent(*reader)) {
                        event = SCARD_STATE_PRESENT;
                        if (reader->card) {
                            atr = reader->atr;
                        } else {
                            try {
                                // An unpowered card's ATR is read from its file without powering
                                // it. A file that cannot be loaded shows as present but mute.
                                atr = card::ResetData(card::LoadCardFile(reader->path));
                            } catch (const std::exception&) {
                                event |= SCARD_STATE_MUTE;
                            }
                        }
                        // A reader with any exclusive connection shows EXCLUSIVE; otherwise each
                        // open connection marks it INUSE.
                        for (const auto& [handle, connection] : s.connections) {
                            if (&s.readers[connection.reader] == reader) {
                                event |= connection.exclusive ? SCARD_STATE_EXCLUSIVE
                                                              : SCARD_STATE_INUSE;
                            }
                        }
                    } else if (reader->card) {
                        PowerDown(*reader);
                    }
                    const DWORD current = state.dwCurrentState & kStateMask;
                    // For example, passing back PRESENT|CHANGED from a previous call masks to
                    // PRESENT, which matches an unchanged card, so polling continues. UNAWARE
                    // always counts as a change.
                    if (state.dwCurrentState == SCARD_STATE_UNAWARE || current != event) {
                        event |= SCARD_STATE_CHANGED;
                        changed = true;
                    }
                    state.dwEventState = event;
                    // Each entry's ATR is cut to the size of rgbAtr, and an absent card gets an
                    // ATR length of 0.
                    state.cbAtr = static_cast<DWORD>(std::min(atr.size(), sizeof state.rgbAtr));
                    std::memcpy(state.rgbAtr, atr.data(), state.cbAtr);
                }
            }
            if (changed) {
                return SCARD_S_SUCCESS;
            }
            if (timeout_ms != INFINITE && std::chrono::steady_clock::now() >= deadline) {
                return Result(SCARD_E_TIMEOUT);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

LONG WINAPI SCardConnectA(SCARDCONTEXT context, LPCSTR name, DWORD share, DWORD protocols,
                          LPSCARDHANDLE handle, LPDWORD active) {
    return Guarded([&]() -> LONG {
        if (ServiceStopped()) {
            return Result(SCARD_E_NO_SERVICE);
        }
        if (handle == nullptr || active == nullptr) {
            return Result(SCARD_E_INVALID_PARAMETER);
        }
        if (share != SCARD_SHARE_SHARED && share != SCARD_SHARE_EXCLUSIVE) {
            return Result(SCARD_E_INVALID_VALUE);
        }
        State& s = Global();
        std::lock_guard lock(s.mutex);
        if (!s.contexts.contains(context)) {
            return Result(SCARD_E_INVALID_HANDLE);
        }
        Reader* reader = FindReader(s, name);
        if (reader == nullptr) {
            return Result(SCARD_E_UNKNOWN_READER);
        }
        if (!CardPresent(*reader)) {
            return Result(SCARD_E_NO_SMARTCARD);
        }
        const DWORD served = ServedProtocol();
        // Fails unless the caller's mask includes the served protocol. For example, with T0
        // served, a caller asking only for T=1 gets SCARD_E_PROTO_MISMATCH.
        if ((protocols & served) == 0) {
            return Result(SCARD_E_PROTO_MISMATCH);
        }
        const size_t index = static_cast<size_t>(reader - s.readers.data());
        // An existing exclusive connection blocks any newcomer, and an exclusive request is
        // blocked by any existing connection to the reader.
        for (const auto& [other, connection] : s.connections) {
            if (connection.reader == index &&
                (connection.exclusive || share == SCARD_SHARE_EXCLUSIVE)) {
                return Result(SCARD_E_SHARING_VIOLATION);
            }
        }
        // An already powered card is shared as it is; only an unpowered one is loaded and reset
        // here.
        if (!reader->card && !PowerUp(*reader)) {
            return Result(SCARD_W_UNRESPONSIVE_CARD);
        }
        const SCARDHANDLE made = s.next_handle++;
        s.connections[made] =
            Connection{index, context, reader->generation, served, share == SCARD_SHARE_EXCLUSIVE};
        *handle = made;
        *active = served;
        return SCARD_S_SUCCESS;
    });
}

LONG WINAPI SCardReconnect(SCARDHANDLE handle, DWORD share, DWORD protocols, DWORD initialization,
                           LPDWORD active) {
    return Guarded([&]() -> LONG {
        State& s = Global();
        std::lock_guard lock(s.mutex);
        Connection* connection = nullptr;
        Reader* reader = nullptr;
        const LONG rv = Check(s, handle, connection, reader);
        // A reset card is accepted, since reconnecting is how a connection catches up with the
        // reader's new generation.
        if (rv != SCARD_S_SUCCESS && rv != Result(SCARD_W_RESET_CARD)) {
            return rv;
        }
        if (share != SCARD_SHARE_SHARED && share != SCARD_SHARE_EXCLUSIVE) {
            return Result(SCARD_E_INVALID_VALUE);
        }
        // The share mode is only checked; the connection keeps its original exclusive flag and
        // protocol.
        if ((protocols & connection->protocol) == 0) {
            return Result(SCARD_E_PROTO_MISMATCH);
        }
        // A reset or unpower request bumps the generation through PowerUp, so every other
        // connection to this reader then sees SCARD_W_RESET_CARD. SCARD_LEAVE_CARD on a powered
        // card only takes the current generation.
        if (initialization == SCARD_RESET_CARD || initialization == SCARD_UNPOWER_CARD ||
            !reader->card) {
            if (!PowerUp(*reader)) {
                return Result(SCARD_W_UNRESPONSIVE_CARD);
            }
        }
        connection->generation = reader->generation;
        if (active != nullptr) {
            *active = connection->protocol;
        }
        return SCARD_S_SUCCESS;
    });
}

LONG WINAPI SCardDisconnect(SCARDHANDLE handle, DWORD disposition) {
    return Guarded([&]() -> LONG {
        State& s = Global();
        std::lock_guard lock(s.mutex);
        const auto it = s.connections.find(handle);
        if (it == s.connections.end()) {
            return Result(SCARD_E_INVALID_HANDLE);
        }
        Reader& reader = s.readers[it->second.reader];
        s.connections.erase(it);
        // SCARD_LEAVE_CARD keeps the card powered for other connections; the other three
        // dispositions power it down and invalidate the other connections.
        if (disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD ||
            disposition == SCARD_EJECT_CARD) {
            PowerDown(reader);
        }
        return SCARD_S_SUCCESS;
    });
}

LONG WINAPI SCardStatusA(SCARDHANDLE handle, LPSTR name, LPDWORD name_length, LPDWORD state,
                         LPDWORD protocol, LPBYTE atr, LPDWORD atr_length) {
    return Guarded([&]() -> LONG {
        State& s = Global();
        std::lock_guard lock(s.mutex);
        Connection* connection = nullptr;
        Reader* reader = nullptr;
        const LONG rv = Check(s, handle, connection, reader);
        if (rv != SCARD_S_SUCCESS) {
            return rv;
        }
        if (name_length != nullptr) {
            // The reader name goes out as a multi-string ending in two NULs, through the same
            // length-query rules as CopyOut.
            const LONG copied = CopyOut(reader->name + std::string(2, '\0'), name, name_length);
            if (copied != SCARD_S_SUCCESS) {
                return copied;
            }
        }
        if (state != nullptr) {
            *state = SCARD_SPECIFIC;
        }
        if (protocol != nullptr) {
            *protocol = connection->protocol;
        }
        if (atr_length != nullptr) {
            const DWORD needed = static_cast<DWORD>(reader->atr.size());
            // A null ATR buffer is a length query; a buffer that is too small gets the needed size
            // and SCARD_E_INSUFFICIENT_BUFFER.
            if (atr != nullptr && *atr_length < needed) {
                *atr_length = needed;
                return Result(SCARD_E_INSUFFICIENT_BUFFER);
            }
            if (atr != nullptr) {
                std::memcpy(atr, reader->atr.data(), needed);
            }
            *atr_length = needed;
        }
        return SCARD_S_SUCCESS;
    });
}

LONG WINAPI SCardTransmit(SCARDHANDLE handle, LPCSCARD_IO_REQUEST send_pci, LPCBYTE command,
                          DWORD command_length, LPSCARD_IO_REQUEST, LPBYTE answer,
                          LPDWORD answer_length) {
    return Guarded([&]() -> LONG {
        State& s = Global();
        uint32_t stall = 0;
        {
            std::lock_guard lock(s.mutex);
            // The stall is taken and cleared under the lock, then slept outside it. A stall
            // therefore delays only this one transmit, and other calls proceed meanwhile.
            stall = std::exchange(s.stall_ms, 0);
        }
        if (stall != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(stall));
        }
        std::lock_guard lock(s.mutex);
        Connection* connection = nullptr;
        Reader* reader = nullptr;
        const LONG rv = Check(s, handle, connection, reader);
        if (rv != SCARD_S_SUCCESS) {
            return rv;
        }
        // The one-shot failure is consumed only after the handle passes Check, so a call on a bad
        // handle leaves it armed.
        if (const LONG fail = std::exchange(s.fail_next, SCARD_S_SUCCESS);
            fail != SCARD_S_SUCCESS) {
            return fail;
        }
        if (send_pci == nullptr || command == nullptr || answer == nullptr ||
            answer_length == nullptr || command_length < 4 ||
            command_length > card::kMaxCommandLength) {
            return Result(SCARD_E_INVALID_PARAMETER);
        }
        if (send_pci->dwProtocol != connection->protocol) {
            return Result(SCARD_E_INVALID_VALUE);
        }
        // Only transmits that reach the card are counted; rejected calls do not move this counter.
        ++s.transmits;
        const card::Response response =
            Serve(*reader, connection->protocol, std::span<const uint8_t>(command, command_length));
        // The answer is the data followed by SW1 SW2. For example, 3 data bytes with 0x9000 need 5
        // bytes, and the last two are 0x90 0x00.
        const size_t needed = response.data.size() + 2;
        // A short buffer gets only the needed length; the card has already run the command, and in
        // T=0 mode its data are already held as pending.
        if (*answer_length < needed) {
            *answer_length = static_cast<DWORD>(needed);
            return Result(SCARD_E_INSUFFICIENT_BUFFER);
        }
        if (!response.data.empty()) {
            std::memcpy(answer, response.data.data(), response.data.size());
        }
        answer[response.data.size()] = static_cast<BYTE>(response.status >> 8);
        answer[response.data.size() + 1] = static_cast<BYTE>(response.status & 0xFF);
        *answer_length = static_cast<DWORD>(needed);
        return SCARD_S_SUCCESS;
    });
}

// Arms a one-shot delay for the next SCardTransmit, whichever handle makes it.
void WinscardDouble_StallNextTransmit(uint32_t milliseconds) {
    std::lock_guard lock(Global().mutex);
    Global().stall_ms = milliseconds;
}

// Arms a one-shot result for the next SCardTransmit whose handle passes Check; SCARD_S_SUCCESS
// disarms it.
void WinscardDouble_FailNextTransmit(int32_t result) {
    std::lock_guard lock(Global().mutex);
    Global().fail_next = result;
}

uint32_t WinscardDouble_OpenContexts(void) {
    std::lock_guard lock(Global().mutex);
    return static_cast<uint32_t>(Global().contexts.size());
}

uint32_t WinscardDouble_OpenConnections(void) {
    std::lock_guard lock(Global().mutex);
    return static_cast<uint32_t>(Global().connections.size());
}

// Counts since the library was loaded; this counter is never reset.
uint32_t WinscardDouble_Transmits(void) {
    std::lock_guard lock(Global().mutex);
    return Global().transmits;
}

}  // extern "C"
