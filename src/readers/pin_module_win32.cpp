// Keeps the reader library loaded until the process ends, as -z nodelete does on Linux: a helper
// thread still waiting in a PC/SC call that never returned runs this library's code after the
// product has called FreeLibrary on it.  So the library is detached only when the process ends,
// and DllMain says so before the C++ run time destroys the library's objects.
#include <windows.h>

#include <atomic>

#include "process_end.h"

namespace {

[[maybe_unused]] const bool kPinned = [] {
    HMODULE self = nullptr;
    return GetModuleHandleExA(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               reinterpret_cast<LPCSTR>(&kPinned), &self) != 0;
}();

std::atomic<bool> process_ending{false};

}  // namespace

// Runs before the library's static objects are destroyed (the MinGW run time calls DllMain first
// on detach).  A reserved pointer that is not null means the process is ending.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        process_ending.store(true);
    }
    return TRUE;
}

namespace tessera::reader {

bool ProcessIsEnding() {
    return process_ending.load();
}

}  // namespace tessera::reader
