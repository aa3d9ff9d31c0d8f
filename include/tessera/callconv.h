/* Calling convention shared by the product and the outside libraries it calls.
 *
 * On 32-bit Windows every exported function and every outside-library entry point is
 * __stdcall and exported undecorated (through a .def file).  Elsewhere the macro is empty and
 * the platform's default C convention applies. */
#ifndef TESSERA_CALLCONV_H
#define TESSERA_CALLCONV_H

#if defined(_WIN32) && !defined(_WIN64)
#define TESSERA_CALL __stdcall
#else
#define TESSERA_CALL
#endif

/* Symbol visibility for the libraries we build ourselves.  On Windows the .def files decide
 * what is exported; on ELF platforms everything is hidden by default and these mark the exports. */
#if defined(_WIN32)
#define TESSERA_EXPORT
#else
#define TESSERA_EXPORT __attribute__((visibility("default")))
#endif

#endif
