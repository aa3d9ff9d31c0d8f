// The faulty reader double (faulty_reader.h): forwards to the real reader library and breaks
// the armed exchange.
#include "faulty_reader.h"

#include <dlfcn.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tessera/reader_library.h"

// Exports these symbols even under hidden default visibility, so callers bind to the double's
// reader functions.
#define FAULTY_EXPORT __attribute__((visibility("default")))

namespace {

constexpr int32_t kFailure = 0x6F00;
// The largest length a uint8_t can report.
constexpr uint8_t kLargestClaim = 255;

// Entry points into the real library, filled once by RealLibrary.
struct Real {
    CT_open_fn ct_open = nullptr;
    CT_close_fn ct_close = nullptr;
    CT_reset_fn ct_reset = nullptr;
    ICC_reset_fn icc_reset = nullptr;
    ICC_tsi_api_fn icc_tsi_api = nullptr;
    DesEncrypt_fn des_encrypt = nullptr;
};

// dlsym returns an object pointer. The memcpy turns it into a function pointer, and the
// static_assert checks their sizes match. A missing symbol aborts.
template <typename Fn>
Fn Resolve(void* module, const char* name, const std::string& path) {
    void* address = dlsym(module, name);
    if (address == nullptr) {
        std::fprintf(stderr, "faulty reader: %s has no %s\n", path.c_str(), name);
        std::abort();
    }
    Fn fn = nullptr;
    static_assert(sizeof fn == sizeof address);
    std::memcpy(&fn, &address, sizeof fn);
    return fn;
}

// The real library is loaded at the first call rather than at load time, so that the double
// stands before it in the process's list of loaded objects: a later load by name then finds
// the double, whose name it shares.
const Real& RealLibrary() {
    static const Real real = [] {
        const char* given = std::getenv("TESSERA_FAULT_LIBRARY");
        // A set, nonempty TESSERA_FAULT_LIBRARY overrides the built-in path.
        const std::string path = given != nullptr && given[0] != '\0' ? given : TESSERA_FAULTY_REAL;
        // RTLD_LOCAL keeps the real library's symbols out of global lookup, so they do not compete
        // with the double's own exports of the same names.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            // A double that cannot reach its card would turn every test into a false failure.
            std::fprintf(stderr, "faulty reader: cannot load %s: %s\n", path.c_str(), dlerror());
            std::abort();
        }
        Real r;
        r.ct_open = Resolve<CT_open_fn>(module, "CT_open", path);
        r.ct_close = Resolve<CT_close_fn>(module, "CT_close", path);
        r.ct_reset = Resolve<CT_reset_fn>(module, "CT_reset", path);
        r.icc_reset = Resolve<ICC_reset_fn>(module, "ICC_reset", path);
        r.icc_tsi_api = Resolve<ICC_tsi_api_fn>(module, "ICC_tsi_api", path);
        r.des_encrypt = Resolve<DesEncrypt_fn>(module, "DesEncrypt", path);
        return r;
    }();
    return real;
}

// Shared by all exported functions under mutex. exchanges counts ICC_reset and ICC_tsi_api calls
// since arming, step is the 1-based exchange to break, and fired records that a fault was applied.
struct Control {
    std::mutex mutex;
    int32_t mode = FAULTY_NONE;
    uint32_t step = 0;
    uint32_t exchanges = 0;
    bool fired = false;
};

// An unknown name aborts instead of silently running without faults.
int32_t ModeFromName(const char* name) {
    static const struct {
        const char* name;
        int32_t mode;
    } kModes[] = {{"none", FAULTY_NONE},
                  {"status", FAULTY_STATUS},
                  {"lost", FAULTY_LOST},
                  {"overlong", FAULTY_OVERLONG},
                  {"overlong-by-one", FAULTY_OVERLONG_BY_ONE},
                  {"kill-before", FAULTY_KILL_BEFORE},
                  {"kill-after", FAULTY_KILL_AFTER},
                  {"empty", FAULTY_EMPTY}};
    for (const auto& m : kModes) {
        if (std::strcmp(name, m.name) == 0) {
            return m.mode;
        }
    }
    std::fprintf(stderr, "faulty reader: unknown TESSERA_FAULT_MODE %s\n", name);
    std::abort();
}

Control& State() {
    // Never deleted, so calls made during static destruction still find it. The environment is
    // read only on first use; FaultyReader_Arm overrides it later.
    static Control* control = [] {
        auto* c = new Control;
        if (const char* mode = std::getenv("TESSERA_FAULT_MODE"); mode != nullptr) {
            c->mode = ModeFromName(mode);
        }
        if (const char* step = std::getenv("TESSERA_FAULT_STEP"); step != nullptr) {
            c->step = static_cast<uint32_t>(std::strtoul(step, nullptr, 10));
        }
        return c;
    }();
    return *control;
}

// Counts one exchange; the mode to apply to it (FAULTY_NONE for all but the armed one).  The
// exchange counts as broken here, except in FAULTY_EMPTY, which breaks only an answer with data
// (Broken).
int32_t NextExchange() {
    Control& c = State();
    std::lock_guard lock(c.mutex);
    ++c.exchanges;
    // The count is at least 1 here, so step 0 never fires. With step 3, only the third exchange
    // gets the mode.
    if (c.mode == FAULTY_NONE || c.exchanges != c.step) {
        return FAULTY_NONE;
    }
    c.fired = c.mode != FAULTY_EMPTY;
    return c.mode;
}

void Broken() {
    Control& c = State();
    std::lock_guard lock(c.mutex);
    c.fired = true;
}

void Kill() {
    // Flushes stdio first because SIGKILL cannot be caught and ends the process without any
    // cleanup.
    std::fflush(nullptr);
    std::raise(SIGKILL);
}

// With room 200, FAULTY_OVERLONG_BY_ONE claims 201, one byte more than fits. Room 255 or more
// gives 255; FAULTY_OVERLONG always claims 255.
uint8_t OverlongClaim(int32_t mode, uint32_t room) {
    if (mode == FAULTY_OVERLONG || room >= kLargestClaim) {
        return kLargestClaim;
    }
    return static_cast<uint8_t>(room + 1);
}

}  // namespace

extern "C" {

// Clears the count and the flag, so step counts from the next exchange.
FAULTY_EXPORT void FaultyReader_Arm(int32_t mode, uint32_t step) {
    Control& c = State();
    std::lock_guard lock(c.mutex);
    c.mode = mode;
    c.step = step;
    c.exchanges = 0;
    c.fired = false;
}

FAULTY_EXPORT uint32_t FaultyReader_Exchanges(void) {
    Control& c = State();
    std::lock_guard lock(c.mutex);
    return c.exchanges;
}

FAULTY_EXPORT int32_t FaultyReader_Fired(void) {
    Control& c = State();
    std::lock_guard lock(c.mutex);
    return c.fired ? 1 : 0;
}

// Terminal calls pass straight through without counting as exchanges.
FAULTY_EXPORT int32_t CT_open(const char* port_name) {
    return RealLibrary().ct_open(port_name);
}

FAULTY_EXPORT int32_t CT_close(int32_t handle) {
    return RealLibrary().ct_close(handle);
}

FAULTY_EXPORT int32_t CT_reset(int32_t handle) {
    return RealLibrary().ct_reset(handle);
}

FAULTY_EXPORT int32_t ICC_reset(int32_t handle, uint8_t* length, uint8_t* reset_data) {
    // Order: count the exchange, kill before, fail without reaching the card, call the real
    // library, then alter its result.
    const int32_t mode = NextExchange();
    if (mode == FAULTY_KILL_BEFORE) {
        Kill();
    }
    if (mode == FAULTY_STATUS) {
        if (length != nullptr) {
            *length = 0;
        }
        return kFailure;
    }
    // In FAULTY_LOST the card has done the exchange, but its answer is discarded below.
    const int32_t status = RealLibrary().icc_reset(handle, length, reset_data);
    switch (mode) {
        case FAULTY_KILL_AFTER:
            Kill();
            break;
        case FAULTY_LOST:
            if (length != nullptr) {
                *length = 0;
            }
            return kFailure;
        case FAULTY_OVERLONG:
        case FAULTY_OVERLONG_BY_ONE:
            // ICC_reset gets no room from the caller, so the build's TESSERA_READER_BUFFER_ROOM
            // stands in for it.
            if (length != nullptr) {
                *length = OverlongClaim(mode, TESSERA_READER_BUFFER_ROOM);
            }
            break;
        default:
            break;
    }
    return status;
}

FAULTY_EXPORT int32_t ICC_tsi_api(int32_t handle, uint32_t command_length, const uint8_t* command,
                                  uint8_t* response_length, uint8_t* response) {
    const int32_t mode = NextExchange();
    if (mode == FAULTY_KILL_BEFORE) {
        Kill();
    }
    if (mode == FAULTY_STATUS) {
        if (response_length != nullptr) {
            *response_length = 0;
        }
        return kFailure;
    }
    // Saved before the real call, which overwrites *response_length with the answer's length.
    const uint32_t room = response_length != nullptr ? *response_length : 0;
    const int32_t status =
        RealLibrary().icc_tsi_api(handle, command_length, command, response_length, response);
    switch (mode) {
        case FAULTY_KILL_AFTER:
            Kill();
            break;
        case FAULTY_LOST:
            if (response_length != nullptr) {
                *response_length = 0;
            }
            return kFailure;
        case FAULTY_OVERLONG:
        case FAULTY_OVERLONG_BY_ONE:
            if (response_length != nullptr) {
                *response_length = OverlongClaim(mode, room);
            }
            break;
        case FAULTY_EMPTY:
            // An answer that was already empty is left alone, and fired stays false.
            if (response_length != nullptr && *response_length != 0) {
                *response_length = 0;
                Broken();
            }
            break;
        default:
            break;
    }
    return status;
}

// Not an exchange: forwarded without counting.
FAULTY_EXPORT void DesEncrypt(uint8_t* out, const uint8_t* in, const uint8_t* key) {
    RealLibrary().des_encrypt(out, in, key);
}

}  // extern "C"
