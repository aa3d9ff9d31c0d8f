// The one place where pcsc-lite (Linux) and winscard (Windows) differ for the PC/SC code: the
// headers, the ANSI names of the calls that take reader names, and the size of an ATR.  The
// calls themselves are the same PC/SC interface on both.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#include <windows.h>
#include <winscard.h>
#else
// pkg-config libpcsclite puts its PCSC folder on the include path.
#include <winscard.h>
#endif

namespace tessera::reader::pcsc {

using Long = LONG;
using Dword = DWORD;
using Context = SCARDCONTEXT;
using Handle = SCARDHANDLE;

#if defined(_WIN32)
using ReaderState = SCARD_READERSTATEA;
inline Long ListReaders(Context context, char* names, Dword* length) {
    return SCardListReadersA(context, nullptr, names, length);
}
inline Long Connect(Context context, const char* reader, Dword protocols, Handle* card,
                    Dword* active) {
    return SCardConnectA(context, reader, SCARD_SHARE_SHARED, protocols, card, active);
}
inline Long Status(Handle card, char* name, Dword* name_length, Dword* state, Dword* protocol,
                   unsigned char* atr, Dword* atr_length) {
    return SCardStatusA(card, name, name_length, state, protocol, atr, atr_length);
}
inline Long GetStatusChange(Context context, Dword timeout_ms, ReaderState* states, Dword count) {
    return SCardGetStatusChangeA(context, timeout_ms, states, count);
}
#else
using ReaderState = SCARD_READERSTATE;
inline Long ListReaders(Context context, char* names, Dword* length) {
    return SCardListReaders(context, nullptr, names, length);
}
inline Long Connect(Context context, const char* reader, Dword protocols, Handle* card,
                    Dword* active) {
    return SCardConnect(context, reader, SCARD_SHARE_SHARED, protocols, card, active);
}
inline Long Status(Handle card, char* name, Dword* name_length, Dword* state, Dword* protocol,
                   unsigned char* atr, Dword* atr_length) {
    return SCardStatus(card, name, name_length, state, protocol, atr, atr_length);
}
inline Long GetStatusChange(Context context, Dword timeout_ms, ReaderState* states, Dword count) {
    return SCardGetStatusChange(context, timeout_ms, states, count);
}
#endif

// pcsc-lite keeps 33 bytes, winscard 36: room for either.
inline constexpr size_t kMaxAtr = 36;
// Reader names: pcsc-lite allows 128 bytes, winscard more; a status call needs room for one.
inline constexpr size_t kMaxReaderName = 512;

}  // namespace tessera::reader::pcsc
