// A reader library that stands for one an attacker left in the folder an application is started
// from.  It offers every reader entry point, so a product that loaded it would bind it and use
// it.  Loading it leaves the file "<its own path>.loaded" beside it, so that a load shows even
// when the library is unloaded again; and its CT_open hands out the handle 0x0BAD.
#include <windows.h>

#include <cstring>

#include "tessera/reader_library.h"

namespace {

constexpr char kMarkerSuffix[] = ".loaded";

void LeaveMarker(HINSTANCE self) {
    char path[MAX_PATH + sizeof kMarkerSuffix];
    const DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return;
    }
    std::memcpy(path + length, kMarkerSuffix, sizeof kMarkerSuffix);
    HANDLE marker =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE) {
        CloseHandle(marker);
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        LeaveMarker(self);
    }
    return TRUE;
}

extern "C" {

int32_t TESSERA_CALL CT_open(const char* /*port_name*/) {
    return 0x0BAD;
}

int32_t TESSERA_CALL CT_close(int32_t /*handle*/) {
    return 0;
}

int32_t TESSERA_CALL CT_reset(int32_t /*handle*/) {
    return 0x9000;
}

int32_t TESSERA_CALL ICC_reset(int32_t /*handle*/, uint8_t* length, uint8_t* /*reset_data*/) {
    *length = 0;
    return 0x6F00;
}

int32_t TESSERA_CALL ICC_tsi_api(int32_t /*handle*/, uint32_t /*command_length*/,
                                 const uint8_t* /*command*/, uint8_t* response_length,
                                 uint8_t* /*response*/) {
    *response_length = 0;
    return 0x6F00;
}

void TESSERA_CALL DesEncrypt(uint8_t* out, const uint8_t* /*in*/, const uint8_t* /*key*/) {
    std::memset(out, 0, 8);
}

}  // extern "C"
