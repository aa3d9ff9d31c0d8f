// The reader library entry points over a card backend (TESSERA_READER, default the virtual
// card).  Built twice, as "tessera" and as "OrrinUsbToken"; each build exports exactly these
// six functions and the four extras of tessera/reader_extras.h.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "tessera/card/crypto.h"
#include "tessera/card/platform.h"
#include "tessera/card/status.h"
#include "tessera/reader_extras.h"
#include "tessera/reader_library.h"

namespace tessera::reader {
namespace {

using Clock = std::chrono::steady_clock;

// Failure values of the CT calls (any non-zero value fails CT_close; CT_reset wants 0x9000).
constexpr int32_t kCtError = -1;
// Handles run from kFirstHandle to kFirstHandle + 63, so at most 64 readers can be open at once.
constexpr int32_t kMaxHandles = 64;

// port is kept for the trace lines. slot is the backend's open card connection; CT_close drops
// this entry's reference to it by erasing the entry.
struct OpenReader {
    std::string port;
    std::shared_ptr<CardSlot> slot;
};

// The mutex guards both maps. backends is keyed by the TESSERA_READER value each backend was made
// for, and readers is keyed by handle.
struct State {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<ReaderBackend>> backends;
    std::map<int32_t, OpenReader> readers;
};

// A function-local static, built on first use by whichever export runs first.
State& Global() {
    static State state;
    return state;
}

// The reason of this thread's latest CT_open or ICC_reset, and the status word of its latest
// exchange.  Plain arrays: a thread_local that needs no destructor is safe in a DLL.
constexpr size_t kErrorRoom = 512;
thread_local int32_t t_error_code = TESSERA_READER_OK;
thread_local char t_error_text[kErrorRoom] = {};
thread_local int32_t t_last_status = 0;

// Text longer than 511 bytes is cut, so t_error_text always ends in a NUL.
void RecordError(int32_t code, const std::string& text) {
    t_error_code = code;
    const size_t n = std::min(text.size(), kErrorRoom - 1);
    std::memcpy(t_error_text, text.data(), n);
    t_error_text[n] = '\0';
}

// A failure that left its code at OK is recorded as OTHER, so LastError never shows success after
// a failed call.
void RecordError(const ReaderError& error) {
    RecordError(error.code == TESSERA_READER_OK ? TESSERA_READER_E_OTHER : error.code, error.text);
}

// Copies text into the caller's room, cut to fit and NUL-terminated; returns the full length.
int32_t CopyOut(const std::string& text, char* out, uint32_t room) {
    if (out != nullptr && room > 0) {
        const size_t n = std::min<size_t>(text.size(), room - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    // The full length lets the caller see a cut: text "abc" with room 2 writes "a" and returns 3,
    // and room 0 writes nothing and still returns 3.
    return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
}

// The backend TESSERA_READER selects now, made on first use; nullptr with the reason.  Caller
// holds the mutex.
ReaderBackend* CurrentBackend(ReaderError& error) {
    // The variable is read again on every call, under the caller's lock, not once per process.
    const std::string setting =
        tessera::card::platform::GetEnvironment("TESSERA_READER").value_or("");
    // operator[] inserts an empty entry for a new setting; an unset variable and an empty one
    // share the key "". A setting changed later gets a backend of its own, and the earlier
    // backends stay in the map.
    auto& backend = Global().backends[setting];
    if (!backend) {
        backend = MakeBackend(setting, error);
        if (!backend) {
            // Removing the empty entry keeps only made backends in the map; a later call tries
            // MakeBackend again.
            Global().backends.erase(setting);
            return nullptr;
        }
    }
    return backend.get();
}

// "COM" and a port number 1 to 255 without leading zeros.
bool ValidPortName(const char* name) {
    if (name == nullptr || std::strncmp(name, "COM", 3) != 0) {
        return false;
    }
    const char* digits = name + 3;
    const size_t n = std::strlen(digits);
    // "COM1" and "COM255" pass; "COM01" fails on the leading zero, "COM1000" on its length and
    // "COM256" on the final check. Three digits keep value below 1000, so it cannot overflow.
    if (n == 0 || n > 3 || digits[0] == '0') {
        return false;
    }
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return false;
        }
        value = value * 10 + (digits[i] - '0');
    }
    return value <= 255;
}

std::string Hex(const uint8_t* bytes, size_t n) {
    // An empty byte run is written as "-" so that each trace line keeps one field per value.
    return n == 0 ? std::string("-") : card::ToHex(std::span<const uint8_t>(bytes, n));
}

std::string Status(uint32_t status) {
    char text[16];
    // Keeps only the low 16 bits as four hex digits: a status of 0x9000 gives "9000".
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(status & 0xFFFF));
    return text;
}

// One line per call, appended to the file TESSERA_TRACE names:
//   <UTC time> <port> h<handle> <call> <details> (<ms> ms)
class Trace {
  public:
    Trace(std::string port, int32_t handle, const char* call)
        : port_(std::move(port)), handle_(handle), call_(call), start_(Clock::now()) {}

    // TESSERA_TRACE is read on every write, so tracing can be switched on or off while the library
    // is loaded. An unset or empty value writes nothing.
    void Write(const std::string& details) const {
        const auto path = card::platform::GetEnvironment("TESSERA_TRACE");
        if (!path || path->empty()) {
            return;
        }
        // The elapsed time runs from construction, so it covers the call's work up to this Write.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "(%.3f ms)", ms);
        card::platform::AppendToFile(*path, card::platform::UtcTimestamp() + " " +
                                                (port_.empty() ? "-" : port_) + " h" +
                                                std::to_string(handle_) + " " + call_ + " " +
                                                details + " " + elapsed + "\n");
    }

  private:
    std::string port_;
    int32_t handle_;
    // Stored as a pointer, not copied: every caller passes a string literal.
    const char* call_;
    Clock::time_point start_;
};

OpenReader* Find(int32_t handle) {
    auto& readers = Global().readers;
    const auto it = readers.find(handle);
    return it == readers.end() ? nullptr : &it->second;
}

// The token edition may have handles of both reader libraries open at once; each library
// numbers from its own base, so that no number can stand for readers of both.
#if !defined(TESSERA_READER_HANDLE_BASE)
#define TESSERA_READER_HANDLE_BASE 1
#endif
constexpr int32_t kFirstHandle = TESSERA_READER_HANDLE_BASE;

// The lowest free number is reused, so the next CT_open can hand back a closed handle. A result of
// 0 means no number is free, and 0 is also what CT_open returns on failure.
int32_t FreeHandle() {
    for (int32_t h = kFirstHandle; h < kFirstHandle + kMaxHandles; ++h) {
        if (Global().readers.find(h) == Global().readers.end()) {
            return h;
        }
    }
    return 0;
}

namespace sw = card::sw;

// One command and its answer; the export records the status word for the calling thread.
int32_t Exchange(int32_t handle, uint32_t command_length, const uint8_t* command,
                 uint8_t* response_length, uint8_t* response) {
    // The lock is held across Transmit, so exchanges, opens and closes on all handles run one at a
    // time.
    std::lock_guard lock(Global().mutex);
    auto* reader = Find(handle);
    Trace trace(reader != nullptr ? reader->port : "", handle, "APDU");
    if (reader == nullptr || command == nullptr || response_length == nullptr ||
        response == nullptr) {
        trace.Write(reader == nullptr ? "failed: unknown handle" : "failed: null buffer");
        if (response_length != nullptr) {
            *response_length = 0;
        }
        return sw::kNoPreciseDiagnosis;
    }
    // room is the smaller of the caller's claim and TESSERA_READER_BUFFER_ROOM. Because
    // response_length is one byte, room is at most 255, so the cast of the answer length below
    // cannot wrap. The length is zeroed first so that every failure after this point leaves 0.
    const size_t room = std::min<size_t>(*response_length, TESSERA_READER_BUFFER_ROOM);
    *response_length = 0;
    // Never look past what a command can be: the length is the caller's word only.
    if (command_length > tessera::card::kMaxCommandLength) {
        // Appended in order: "(" + std::to_string(...) sends GCC 12 at -O3 into a false
        // -Wrestrict report on the string's insert at the front.
        std::string line = "(";
        line += std::to_string(command_length);
        line += " bytes) -> 6700";
        trace.Write(line);
        return sw::kWrongLength;
    }
    // Hex reads command_length bytes, and the check above bounds that number.
    const std::string sent = Hex(command, command_length);
    try {
        const auto answer =
            reader->slot->Transmit(std::span<const uint8_t>(command, command_length));
        // An answer that does not fit is not copied at all: the caller gets 6700 and a length of
        // 0.
        if (answer.data.size() > room) {
            trace.Write(sent + " -> 6700 (answer of " + std::to_string(answer.data.size()) +
                        " bytes exceeds the room of " + std::to_string(room) + ")");
            return sw::kWrongLength;
        }
        if (!answer.data.empty()) {
            std::memcpy(response, answer.data.data(), answer.data.size());
        }
        *response_length = static_cast<uint8_t>(answer.data.size());
        trace.Write(sent + " -> " +
                    (answer.data.empty() ? std::string()
                                         : Hex(answer.data.data(), answer.data.size()) + " ") +
                    Status(answer.status));
        return answer.status;
    } catch (const std::exception& e) {
        trace.Write(sent + " failed: " + e.what());
        return sw::kNoPreciseDiagnosis;
    }
}

}  // namespace
}  // namespace tessera::reader

using tessera::reader::Global;
using tessera::reader::Trace;
namespace sw = tessera::card::sw;

extern "C" {

// Checks the port name, makes or reuses the current backend, opens the slot and only then takes a
// handle. Any failure returns 0 and records its reason for TesseraReader_LastError.
TESSERA_EXPORT int32_t TESSERA_CALL CT_open(const char* port_name) {
    std::lock_guard lock(Global().mutex);
    const std::string port = port_name != nullptr ? port_name : "";
    Trace trace(port, 0, "CT_open");
    if (!tessera::reader::ValidPortName(port_name)) {
        tessera::reader::RecordError(TESSERA_READER_E_PORT_NAME,
                                     "\"" + port + "\" is not a port name COM1..COM255");
        trace.Write("failed: not a port name COM1..COM255");
        return 0;
    }
    try {
        tessera::reader::ReaderError error;
        auto* backend = tessera::reader::CurrentBackend(error);
        if (backend == nullptr) {
            tessera::reader::RecordError(error);
            trace.Write("failed: " + error.text);
            return 0;
        }
        auto slot = backend->Open(port, error);
        if (!slot) {
            tessera::reader::RecordError(error);
            trace.Write("failed: " + error.text);
            return 0;
        }
        // The handle is taken after Open, so when no number is free, the opened slot is dropped as
        // slot goes out of scope.
        const int32_t handle = tessera::reader::FreeHandle();
        if (handle == 0) {
            tessera::reader::RecordError(TESSERA_READER_E_TOO_MANY, "too many open readers");
            trace.Write("failed: too many open readers");
            return 0;
        }
        Global().readers[handle] = tessera::reader::OpenReader{port, std::move(slot)};
        // Success clears any reason left by this thread's earlier failure.
        tessera::reader::RecordError(TESSERA_READER_OK, "");
        trace.Write("-> handle " + std::to_string(handle));
        return handle;
    } catch (const std::exception& e) {
        tessera::reader::RecordError(TESSERA_READER_E_OTHER, e.what());
        trace.Write(std::string("failed: ") + e.what());
        return 0;
    }
}

TESSERA_EXPORT int32_t TESSERA_CALL CT_close(int32_t handle) {
    std::lock_guard lock(Global().mutex);
    auto* reader = tessera::reader::Find(handle);
    Trace trace(reader != nullptr ? reader->port : "", handle, "CT_close");
    if (reader == nullptr) {
        trace.Write("failed: unknown handle");
        return tessera::reader::kCtError;
    }
    // Erasing drops this library's reference to the slot; reader is not used after this line.
    Global().readers.erase(handle);
    trace.Write("-> 0");
    return 0;
}

// Does not touch the card: any open handle answers 9000, and an unknown one gets kCtError.
TESSERA_EXPORT int32_t TESSERA_CALL CT_reset(int32_t handle) {
    std::lock_guard lock(Global().mutex);
    auto* reader = tessera::reader::Find(handle);
    Trace trace(reader != nullptr ? reader->port : "", handle, "CT_reset");
    if (reader == nullptr) {
        trace.Write("failed: unknown handle");
        return tessera::reader::kCtError;
    }
    trace.Write("-> 9000");
    return sw::kOk;
}

TESSERA_EXPORT int32_t TESSERA_CALL ICC_reset(int32_t handle, uint8_t* length,
                                              uint8_t* reset_data) {
    std::lock_guard lock(Global().mutex);
    auto* reader = tessera::reader::Find(handle);
    Trace trace(reader != nullptr ? reader->port : "", handle, "ICC_reset");
    if (reader == nullptr || length == nullptr || reset_data == nullptr) {
        tessera::reader::RecordError(TESSERA_READER_E_OTHER, reader == nullptr
                                                                 ? "unknown reader handle"
                                                                 : "no buffer for the reset data");
        trace.Write(reader == nullptr ? "failed: unknown handle" : "failed: null buffer");
        return sw::kNoPreciseDiagnosis;
    }
    try {
        tessera::card::Bytes atr;
        tessera::reader::ReaderError error;
        const uint16_t status = reader->slot->Reset(atr, error);
        // At most TESSERA_READER_BUFFER_ROOM bytes are ever copied into reset_data; a longer ATR
        // fails with a length of 0.
        if (status != sw::kOk || atr.size() > TESSERA_READER_BUFFER_ROOM) {
            *length = 0;
            if (status == sw::kOk) {
                error.Set(TESSERA_READER_E_OTHER, "the reset data exceed " +
                                                      std::to_string(TESSERA_READER_BUFFER_ROOM) +
                                                      " bytes");
            }
            tessera::reader::RecordError(error);
            trace.Write("-> " + tessera::reader::Status(status) + " " + error.text);
            // A card status other than OK is passed through. The oversized-ATR case has OK as its
            // status, so it returns kNoPreciseDiagnosis instead.
            return status != sw::kOk ? status : sw::kNoPreciseDiagnosis;
        }
        std::memcpy(reset_data, atr.data(), atr.size());
        *length = static_cast<uint8_t>(atr.size());
        tessera::reader::RecordError(TESSERA_READER_OK, "");
        trace.Write("-> " + tessera::reader::Hex(atr.data(), atr.size()) + " 9000");
        return sw::kOk;
    } catch (const std::exception& e) {
        *length = 0;
        tessera::reader::RecordError(TESSERA_READER_E_OTHER, e.what());
        trace.Write(std::string("failed: ") + e.what());
        return sw::kNoPreciseDiagnosis;
    }
}

TESSERA_EXPORT int32_t TESSERA_CALL ICC_tsi_api(int32_t handle, uint32_t command_length,
                                                const uint8_t* command, uint8_t* response_length,
                                                uint8_t* response) {
    const int32_t status =
        tessera::reader::Exchange(handle, command_length, command, response_length, response);
    // Stored after Exchange has released the lock. The variable is thread_local, so each thread's
    // TesseraReader_LastCardStatus sees only its own latest exchange, failures included.
    tessera::reader::t_last_status = status;
    return status;
}

// Takes no lock because it touches no shared state. in, key and out are each read or written as
// exactly 8 bytes.
TESSERA_EXPORT void TESSERA_CALL DesEncrypt(uint8_t* out, const uint8_t* in, const uint8_t* key) {
    if (out == nullptr || in == nullptr || key == nullptr) {
        return;
    }
    try {
        tessera::card::Key8 k{};
        tessera::card::Key8 block{};
        std::memcpy(k.data(), key, 8);
        std::memcpy(block.data(), in, 8);
        const auto result = tessera::card::crypto::DesEncrypt(k, block);
        std::memcpy(out, result.data(), 8);
    } catch (const std::exception&) {
        // The contract has no failure result; the output is left as it was.
    }
}

TESSERA_EXPORT int32_t TESSERA_CALL TesseraReader_LastError(char* text, uint32_t room) {
    // Returns the code, not the text length. Both belong to this thread and come from its latest
    // CT_open, ICC_reset or ListReaders call.
    tessera::reader::CopyOut(tessera::reader::t_error_text, text, room);
    return tessera::reader::t_error_code;
}

TESSERA_EXPORT int32_t TESSERA_CALL TesseraReader_LastCardStatus(void) {
    return tessera::reader::t_last_status;
}

TESSERA_EXPORT int32_t TESSERA_CALL TesseraReader_Backend(char* text, uint32_t room) {
    std::lock_guard lock(Global().mutex);
    try {
        tessera::reader::ReaderError error;
        // This call may create the backend, as CT_open does. It returns the full text length, so a
        // caller whose room was too small can retry with more.
        const auto* backend = tessera::reader::CurrentBackend(error);
        return tessera::reader::CopyOut(backend != nullptr ? backend->Describe() : error.text, text,
                                        room);
    } catch (const std::exception& e) {
        return tessera::reader::CopyOut(e.what(), text, room);
    }
}

// Writes one line per reader: port, name, state and detail separated by tabs and ended by a
// newline. Returns the full listing length, or -1 with the reason recorded.
TESSERA_EXPORT int32_t TESSERA_CALL TesseraReader_ListReaders(char* text, uint32_t room) {
    std::lock_guard lock(Global().mutex);
    try {
        tessera::reader::ReaderError error;
        auto* backend = tessera::reader::CurrentBackend(error);
        std::vector<tessera::reader::ReaderListing> readers;
        // When backend is null, the || skips List, and error still holds CurrentBackend's reason.
        if (backend == nullptr || !backend->List(readers, error)) {
            tessera::reader::RecordError(error);
            return -1;
        }
        std::string listing;
        for (const auto& reader : readers) {
            listing += std::to_string(reader.port) + "\t" + reader.name + "\t" + reader.state +
                       "\t" + reader.detail + "\n";
        }
        tessera::reader::RecordError(TESSERA_READER_OK, "");
        return tessera::reader::CopyOut(listing, text, room);
    } catch (const std::exception& e) {
        tessera::reader::RecordError(TESSERA_READER_E_OTHER, e.what());
        return -1;
    }
}

}  // extern "C"
