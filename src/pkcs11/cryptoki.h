// The PKCS #11 interface as p11-kit's header (Debian libp11-kit-dev) declares it.
//
// That header packs its structures to 1 byte and gives the functions CK_SPEC on Windows, as
// PKCS #11 asks there, and uses the platform's default calling convention, which for MinGW-w64
// on 32-bit Windows is cdecl, the convention PKCS #11 names.  CRYPTOKI_EXPORTS makes CK_SPEC
// dllexport while this module is built, so the DLL exports every C_ function undecorated.
#pragma once

#include <p11-kit/pkcs11.h>

#if defined(_WIN32)
#ifndef __cplusplus
#define static_assert _Static_assert
#endif
// The layouts PKCS #11 fixes for Windows: CK_ULONG of 32 bits, structures packed to 1 byte
// (CK_INFO would be 76 bytes with the compiler's own alignment).
static_assert(sizeof(CK_ULONG) == 4, "CK_ULONG is 32 bits on Windows");
static_assert(sizeof(CK_INFO) == 72, "CK_INFO packed to 1 byte");
static_assert(sizeof(CK_TOKEN_INFO) == 160, "CK_TOKEN_INFO packed to 1 byte");
static_assert(sizeof(CK_SLOT_INFO) == 104, "CK_SLOT_INFO packed to 1 byte");
#endif
