#include "session/reader.h"

#include <cstddef>
#include <mutex>

#include "session/edition.h"

#if defined(TESSERA_EDITION_TOKEN)
#define TESSERA_READER_NO_PROTOTYPES
#endif
#include "platform/platform.h"
#include "tessera/reader_library.h"

namespace tessera {

namespace {

// A reader library that claims more response (or reset-data) bytes than the room it gets breaks
// its contract; the buffer cannot be trusted, so the exchange counts as failed with no data.
StatusWord CheckedAnswer(std::int32_t status, std::uint8_t* response_length, std::uint8_t room) {
    if (*response_length > room) {
        *response_length = 0;
        return kSwNoExchange;
    }
    return ToStatusWord(status);
}

}  // namespace

#if defined(TESSERA_EDITION_TOKEN)

namespace {

struct EntryPoints {
    CT_open_fn ct_open = nullptr;
    CT_close_fn ct_close = nullptr;
    CT_reset_fn ct_reset = nullptr;
    ICC_reset_fn icc_reset = nullptr;
    ICC_tsi_api_fn icc_tsi_api = nullptr;
};

// One slot per reader library the edition may bind.  A library stays loaded while any handle
// opened through it is open (or an open through it is under way), so that every handle reaches
// the library that gave it, whatever happens on other ports.
struct Library {
    const char* file;
    platform::Module module = nullptr;
    EntryPoints entry;
    std::uint32_t users = 0;  // open handles and opens in progress
};

struct OpenHandle {
    std::int32_t handle = 0;  // 0: free slot
    Library* library = nullptr;
};

// Opens beyond this many at once are refused; far more than a desktop has readers.
constexpr std::size_t kMaxOpenHandles = 64;

struct Bindings {
    std::mutex mutex;
    Library usb_token{"OrrinUsbToken.dll", nullptr, {}, 0};
    Library reader{"tessera.dll", nullptr, {}, 0};
    OpenHandle open[kMaxOpenHandles];
};

Bindings& State() {
    static Bindings bindings;
    return bindings;
}

template <typename Fn>
Fn Resolve(platform::Module module, const char* name) {
    // The platform layer hands out a generic function pointer; the entry point's real type is
    // fixed by the reader library contract.
    return reinterpret_cast<Fn>(platform::LibrarySymbol(module, name));
}

bool Complete(const EntryPoints& entry) {
    return entry.ct_open != nullptr && entry.ct_close != nullptr && entry.ct_reset != nullptr &&
           entry.icc_reset != nullptr && entry.icc_tsi_api != nullptr;
}

// Takes a use of the library, loading it for the first.  False when it does not load or lacks
// an entry point (such a library counts as one that did not bind).  Caller holds the mutex.
bool Acquire(Library* library) {
    if (library->users == 0) {
        platform::Module module = platform::OpenLibrary(library->file);
        if (module == nullptr) {
            return false;
        }
        EntryPoints entry;
        entry.ct_open = Resolve<CT_open_fn>(module, "CT_open");
        entry.ct_close = Resolve<CT_close_fn>(module, "CT_close");
        entry.ct_reset = Resolve<CT_reset_fn>(module, "CT_reset");
        entry.icc_reset = Resolve<ICC_reset_fn>(module, "ICC_reset");
        entry.icc_tsi_api = Resolve<ICC_tsi_api_fn>(module, "ICC_tsi_api");
        if (!Complete(entry)) {
            platform::CloseLibrary(module);
            return false;
        }
        library->module = module;
        library->entry = entry;
    }
    ++library->users;
    return true;
}

// Gives a use back, unloading the library after the last.  Caller holds the mutex.
void Release(Library* library) {
    if (library->users == 0 || --library->users != 0) {
        return;
    }
    platform::CloseLibrary(library->module);
    library->module = nullptr;
    library->entry = EntryPoints{};
}

OpenHandle* FindOpen(Bindings& state, std::int32_t handle) {
    if (handle == 0) {
        return nullptr;
    }
    for (OpenHandle& open : state.open) {
        if (open.handle == handle) {
            return &open;
        }
    }
    return nullptr;
}

// Opens `port_name` through one library.  0 when it will not bind or will not open; the handle
// otherwise, recorded against the library.  A number already held through the other library
// would make two cards answer to one handle: such an open is closed again and counts as failed.
std::int32_t OpenThrough(Library* library, const char* port_name) {
    Bindings& state = State();
    EntryPoints entry;
    {
        std::lock_guard lock(state.mutex);
        if (!Acquire(library)) {
            return 0;
        }
        entry = library->entry;
    }
    // The open may wait on a device; other handles go on meanwhile.
    const std::int32_t handle = entry.ct_open(port_name);
    std::lock_guard lock(state.mutex);
    if (handle != 0) {
        if (const OpenHandle* held = FindOpen(state, handle); held != nullptr) {
            if (held->library == library) {
                Release(library);  // the library gave a number it already gave: one handle
                return handle;
            }
            if (entry.ct_close(handle) == 0) {
                Release(library);
            }
            return 0;
        }
        for (OpenHandle& open : state.open) {
            if (open.handle == 0) {
                open.handle = handle;
                open.library = library;
                return handle;
            }
        }
        if (entry.ct_close(handle) != 0) {
            return 0;  // keep the library: its reader is still open
        }
    }
    Release(library);
    return 0;
}

bool EntryPointsFor(std::int32_t handle, EntryPoints* entry) {
    Bindings& state = State();
    std::lock_guard lock(state.mutex);
    const OpenHandle* open = FindOpen(state, handle);
    if (open == nullptr) {
        *entry = EntryPoints{};
        return false;
    }
    *entry = open->library->entry;
    return true;
}

}  // namespace

bool ReaderReady(std::int32_t handle) {
    EntryPoints entry;
    return EntryPointsFor(handle, &entry);
}

namespace reader {

bool OpenPort(const char* port_name, std::int32_t* handle) {
    Bindings& state = State();
    *handle = OpenThrough(&state.usb_token, port_name);
    if (*handle != 0) {
        return true;
    }
    bool bound = false;
    {
        std::lock_guard lock(state.mutex);
        bound = Acquire(&state.reader);
    }
    if (!bound) {
        return false;
    }
    *handle = OpenThrough(&state.reader, port_name);
    std::lock_guard lock(state.mutex);
    Release(&state.reader);
    return true;
}

bool Close(std::int32_t handle) {
    EntryPoints entry;
    if (!EntryPointsFor(handle, &entry)) {
        return false;
    }
    const std::int32_t closed = entry.ct_close(handle);
    if (closed == 0) {
        Bindings& state = State();
        std::lock_guard lock(state.mutex);
        if (OpenHandle* open = FindOpen(state, handle); open != nullptr) {
            Library* library = open->library;
            *open = OpenHandle{};
            Release(library);
        }
    }
    return closed == 0;
}

StatusWord ResetReader(std::int32_t handle) {
    EntryPoints entry;
    return EntryPointsFor(handle, &entry) ? ToStatusWord(entry.ct_reset(handle)) : kSwNoExchange;
}

StatusWord ResetCard(std::int32_t handle, std::uint8_t* length, std::uint8_t* reset_data) {
    EntryPoints entry;
    if (!EntryPointsFor(handle, &entry)) {
        return kSwNoExchange;
    }
    return CheckedAnswer(entry.icc_reset(handle, length, reset_data), length,
                         static_cast<std::uint8_t>(kBufferRoom));
}

StatusWord Transmit(std::int32_t handle, const std::uint8_t* command, std::uint32_t command_length,
                    std::uint8_t* response_length, std::uint8_t* response, std::uint8_t room) {
    *response_length = room;
    EntryPoints entry;
    if (!EntryPointsFor(handle, &entry)) {
        *response_length = 0;
        return kSwNoExchange;
    }
    return CheckedAnswer(
        entry.icc_tsi_api(handle, command_length, command, response_length, response),
        response_length, room);
}

}  // namespace reader

#else  // issuing edition: the reader library is linked at load time

bool ReaderReady(std::int32_t /*handle*/) {
    return true;
}

namespace reader {

bool OpenPort(const char* port_name, std::int32_t* handle) {
    *handle = CT_open(port_name);
    return true;
}
bool Close(std::int32_t handle) {
    return CT_close(handle) == 0;
}
StatusWord ResetReader(std::int32_t handle) {
    return ToStatusWord(CT_reset(handle));
}

StatusWord ResetCard(std::int32_t handle, std::uint8_t* length, std::uint8_t* reset_data) {
    return CheckedAnswer(ICC_reset(handle, length, reset_data), length,
                         static_cast<std::uint8_t>(kBufferRoom));
}

StatusWord Transmit(std::int32_t handle, const std::uint8_t* command, std::uint32_t command_length,
                    std::uint8_t* response_length, std::uint8_t* response, std::uint8_t room) {
    *response_length = room;
    return CheckedAnswer(ICC_tsi_api(handle, command_length, command, response_length, response),
                         response_length, room);
}

}  // namespace reader

#endif

}  // namespace tessera
