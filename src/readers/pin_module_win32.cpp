// Keeps the reader library loaded until the process ends, as -z nodelete does on Linux: a helper
// thread still waiting in a PC/SC call that never returned runs this library's code after the
// product has called FreeLibrary on it.
#include <windows.h>

namespace {

[[maybe_unused]] const bool kPinned = [] {
    HMODULE self = nullptr;
    return GetModuleHandleExA(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               reinterpret_cast<LPCSTR>(&kPinned), &self) != 0;
}();

}  // namespace
