// Another process on a card, for the reader library tests: loads a reader library with dlopen
// as the product does and uses one port.
//
//   reader_client <library> <port> hammer <n>
//       waits for a line on standard input, then n times: CT_open, ICC_reset, VERIFY of a wrong
//       user PIN, CT_close.  Prints one line per round: the VERIFY status ("63C2", "6983", ...)
//       or "not opened" when CT_open failed.
//   reader_client <library> <port> hold
//       CT_open and ICC_reset, prints "open" (or "not opened" and ends), waits for a line on
//       standard input (or its end), CT_close, prints "closed".
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tessera/reader_library.h"

namespace {

struct Library {
    CT_open_fn open = nullptr;
    CT_close_fn close = nullptr;
    ICC_reset_fn icc_reset = nullptr;
    ICC_tsi_api_fn apdu = nullptr;
};

template <typename Fn>
Fn Symbol(void* handle, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(handle, name));
}

int Usage() {
    std::cerr << "usage: reader_client <library> <port> hammer <n> | hold\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return Usage();
    }
    void* handle = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::cerr << ::dlerror() << "\n";
        return 2;
    }
    Library lib;
    lib.open = Symbol<CT_open_fn>(handle, "CT_open");
    lib.close = Symbol<CT_close_fn>(handle, "CT_close");
    lib.icc_reset = Symbol<ICC_reset_fn>(handle, "ICC_reset");
    lib.apdu = Symbol<ICC_tsi_api_fn>(handle, "ICC_tsi_api");
    if (!lib.open || !lib.close || !lib.icc_reset || !lib.apdu) {
        std::cerr << "missing entry points\n";
        return 2;
    }
    const char* port = argv[2];
    const std::string mode = argv[3];
    uint8_t length = 0;
    uint8_t buffer[TESSERA_READER_BUFFER_ROOM];
    std::string line;

    if (mode == "hammer" && argc == 5) {
        const int rounds = std::atoi(argv[4]);
        std::getline(std::cin, line);
        // VERIFY of the user PIN with "00000000", which no test card has.
        const uint8_t verify[] = {0x00, 0x20, 0x00, 0x82, 0x08, '0', '0',
                                  '0',  '0',  '0',  '0',  '0',  '0'};
        for (int i = 0; i < rounds; ++i) {
            const int32_t reader = lib.open(port);
            if (reader == 0) {
                std::cout << "not opened" << std::endl;
                continue;
            }
            length = TESSERA_READER_BUFFER_ROOM;
            const int32_t reset = lib.icc_reset(reader, &length, buffer);
            length = TESSERA_READER_BUFFER_ROOM;
            const int32_t sw =
                reset != 0x9000 ? reset : lib.apdu(reader, sizeof verify, verify, &length, buffer);
            char text[8];
            std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(sw & 0xFFFF));
            std::cout << text << std::endl;
            lib.close(reader);
        }
        return 0;
    }
    if (mode == "hold" && argc == 4) {
        const int32_t reader = lib.open(port);
        if (reader == 0) {
            std::cout << "not opened" << std::endl;
            return 0;
        }
        length = TESSERA_READER_BUFFER_ROOM;
        if (lib.icc_reset(reader, &length, buffer) != 0x9000) {
            std::cout << "reset failed" << std::endl;
        }
        std::cout << "open" << std::endl;
        std::getline(std::cin, line);
        std::cout << (lib.close(reader) == 0 ? "closed" : "close failed") << std::endl;
        return 0;
    }
    return Usage();
}
