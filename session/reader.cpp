#include "session/reader.h"

#include "exports/edition.h"

#if defined(TESSERA_EDITION_TOKEN)
#define TESSERA_READER_NO_PROTOTYPES
#endif
#include "platform/platform.h"
#include "tessera/reader_library.h"

namespace tessera {

namespace {

// A reader library that claims more response bytes than the room it was given has broken its
// contract; the buffer cannot be trusted, so the exchange counts as failed with no data.
StatusWord CheckedAnswer(std::int32_t status, std::uint8_t* response_length, std::uint8_t room) {
    if (*response_length > room) {
        *response_length = 0;
        return reader::kNoEntryPoint;
    }
    return static_cast<StatusWord>(status);
}

}  // namespace

#if defined(TESSERA_EDITION_TOKEN)

namespace {

// Process-wide binding state: one module slot and five entry-point slots, empty at load.
struct Binding {
    platform::Module module = nullptr;
    CT_open_fn ct_open = nullptr;
    CT_close_fn ct_close = nullptr;
    CT_reset_fn ct_reset = nullptr;
    ICC_reset_fn icc_reset = nullptr;
    ICC_tsi_api_fn icc_tsi_api = nullptr;
};

Binding g_binding;

template <typename Fn>
Fn Resolve(platform::Module module, const char* name) {
    // The platform layer hands out a generic function pointer; the entry point's real type is
    // fixed by the reader library contract.
    return reinterpret_cast<Fn>(platform::LibrarySymbol(module, name));
}

}  // namespace

std::int32_t BindReaderLibrary(std::int32_t library_code) {
    if (g_binding.ct_open != nullptr) {
        return 0;  // already bound, whatever library it is
    }
    const char* file = nullptr;
    if (library_code == kLibraryReader) {
        file = "tessera.dll";
    } else if (library_code == kLibraryUsbToken) {
        file = "OrrinUsbToken.dll";
    } else {
        return -10;
    }
    platform::Module module = platform::OpenLibrary(file);
    if (module == nullptr) {
        return -20;
    }
    g_binding.module = module;
    g_binding.ct_open = Resolve<CT_open_fn>(module, "CT_open");
    g_binding.ct_close = Resolve<CT_close_fn>(module, "CT_close");
    g_binding.ct_reset = Resolve<CT_reset_fn>(module, "CT_reset");
    g_binding.icc_reset = Resolve<ICC_reset_fn>(module, "ICC_reset");
    g_binding.icc_tsi_api = Resolve<ICC_tsi_api_fn>(module, "ICC_tsi_api");
    return 0;
}

void UnbindReaderLibrary() {
    if (g_binding.module != nullptr) {
        platform::CloseLibrary(g_binding.module);
    }
    g_binding = Binding{};
}

bool ReaderReady() {
    return g_binding.ct_open != nullptr && g_binding.ct_close != nullptr &&
           g_binding.ct_reset != nullptr && g_binding.icc_reset != nullptr &&
           g_binding.icc_tsi_api != nullptr;
}

namespace reader {

std::int32_t Open(const char* port_name) {
    return g_binding.ct_open != nullptr ? g_binding.ct_open(port_name) : 0;
}

std::int32_t Close(std::int32_t handle) {
    return g_binding.ct_close != nullptr ? g_binding.ct_close(handle) : -1;
}

StatusWord ResetReader(std::int32_t handle) {
    return g_binding.ct_reset != nullptr ? static_cast<StatusWord>(g_binding.ct_reset(handle))
                                         : kNoEntryPoint;
}

StatusWord ResetCard(std::int32_t handle, std::uint8_t* length, std::uint8_t* reset_data) {
    return g_binding.icc_reset != nullptr
               ? static_cast<StatusWord>(g_binding.icc_reset(handle, length, reset_data))
               : kNoEntryPoint;
}

StatusWord Transmit(std::int32_t handle, const std::uint8_t* command, std::uint32_t command_length,
                    std::uint8_t* response_length, std::uint8_t* response, std::uint8_t room) {
    *response_length = room;
    if (g_binding.icc_tsi_api == nullptr) {
        *response_length = 0;
        return kNoEntryPoint;
    }
    return CheckedAnswer(
        g_binding.icc_tsi_api(handle, command_length, command, response_length, response),
        response_length, room);
}

}  // namespace reader

#else  // issuing edition: the reader library is linked at load time

std::int32_t BindReaderLibrary(std::int32_t /*library_code*/) {
    return 0;
}
void UnbindReaderLibrary() {}
bool ReaderReady() {
    return true;
}

namespace reader {

std::int32_t Open(const char* port_name) {
    return CT_open(port_name);
}
std::int32_t Close(std::int32_t handle) {
    return CT_close(handle);
}
StatusWord ResetReader(std::int32_t handle) {
    return static_cast<StatusWord>(CT_reset(handle));
}

StatusWord ResetCard(std::int32_t handle, std::uint8_t* length, std::uint8_t* reset_data) {
    return static_cast<StatusWord>(ICC_reset(handle, length, reset_data));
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
