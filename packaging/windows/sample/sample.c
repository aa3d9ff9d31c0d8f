/* sample.c: open a card, tell what kind it is, draw 8 random bytes from it, and word every
 * result with Tessera_Results.h.  Plain C89; it builds with any C compiler for 32-bit Windows.
 *
 * Build it from the package's folder (the one holding bin, include and lib):
 *
 *   MSVC, in an x86 Developer Command Prompt:
 *     cl /nologo /W3 /I include sample\sample.c lib\Tessera_Dozadu1.lib /Fe:bin\sample.exe
 *
 *   MinGW-w64, 32-bit:
 *     i686-w64-mingw32-gcc -std=c89 -pedantic -Wall -I include sample/sample.c \
 *       lib/libTessera_Dozadu1.dll.a -o bin/sample.exe
 *
 * Run it from bin, where the DLLs are, with a card on a port (default COM1):
 *     cd bin
 *     sample.exe 1
 * Exit status 0 when every step worked. */
#include <stdio.h>
#include <stdlib.h>

#include "Tessera_Dozadu1.h"
#include "Tessera_Results.h"

/* Prints one step's result in words; returns nonzero when it failed. */
static int Report(const char* step, int32_t family, int32_t result) {
    printf("%s: %s (result %ld)\n", step, Tessera_ResultText(family, result), (long)result);
    return result != TESSERA_OK;
}

int main(int argc, char** argv) {
    uint32_t port = 1;
    int32_t handle = 0;
    int32_t result;
    int32_t kind;
    uint8_t random[8];
    const uint32_t length = sizeof random;
    uint32_t i;

    if (argc > 1) {
        port = (uint32_t)strtoul(argv[1], 0, 10);
    }
    kind = Tessera_IdentifyCard1(port);
    printf("card on COM%lu: %s\n", (unsigned long)port,
           Tessera_ResultText(TESSERA_FAMILY_SESSION, kind));

    result = Tessera_InitEnv1(port, &handle);
    if (Report("open", TESSERA_FAMILY_SESSION, result)) {
        return 1;
    }
    result = Tessera_Reset1(handle);
    if (!Report("reset", TESSERA_FAMILY_SESSION, result)) {
        result = Tessera_GetRanum1(handle, random, &length);
        if (!Report("random", TESSERA_FAMILY_RANDOM_INFO, result)) {
            printf("random bytes: ");
            for (i = 0; i < length; ++i) {
                printf("%02X", random[i]);
            }
            printf("\n");
        }
    }
    if (Report("close", TESSERA_FAMILY_SESSION, Tessera_ClearEnv1(&handle))) {
        return 1;
    }
    return result == TESSERA_OK ? 0 : 1;
}
