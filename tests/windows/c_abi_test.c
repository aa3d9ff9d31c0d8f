/* A plain C program that calls Tessera_Dozadu1 the way a Windows application written in C does:
 * through the public header, linked against the import library (no LoadLibrary).  Built once per
 * edition; TESSERA_TEST_ISSUING or TESSERA_TEST_TOKEN says which one it was linked against.
 *
 * Run it from a folder that holds the DLLs the edition needs, with TESSERA_CARD_DIR naming a
 * folder with COM1.card (a blank reader card) and COM2.card (a blank USB token).  It prints
 * every check and exits with 0 when all of them hold.
 *
 * The sessions run many times over: a caller and a DLL that disagree on who pops the arguments
 * move the stack pointer on every call and do not survive a loop. */
#include <stdio.h>
#include <string.h>

#include "Tessera_Dozadu1.h"

#if defined(TESSERA_TEST_ISSUING) == defined(TESSERA_TEST_TOKEN)
#error "define exactly one of TESSERA_TEST_ISSUING and TESSERA_TEST_TOKEN"
#endif

static int failures = 0;

static void check(int ok, const char* what, int line) {
    if (!ok) {
        printf("FAIL line %d: %s\n", line, what);
        ++failures;
    }
}

#define CHECK(expr) check((expr) != 0, #expr, __LINE__)

static void pem_round_trip(void) {
    const uint8_t hello[5] = {'H', 'e', 'l', 'l', 'o'};
    char text[16];
    uint32_t text_length = 0;
    /* A room of 0 asks for the size. */
    CHECK(EncodePEMBlock1(hello, 5, text, &text_length) == 2);
    CHECK(text_length == 8);
    text_length = sizeof text;
    CHECK(EncodePEMBlock1(hello, 5, text, &text_length) == TESSERA_OK);
    CHECK(text_length == 8 && memcmp(text, "SGVsbG8=", 8) == 0);
    uint8_t data[16];
    uint32_t data_length = sizeof data;
    CHECK(DecodePEMBlock1(text, text_length, data, &data_length) == TESSERA_OK);
    CHECK(data_length == 5 && memcmp(data, hello, 5) == 0);
    CHECK(EncodePEMBlock1(NULL, 5, text, &text_length) == 1);
}

/* Open, reset, draw random bytes and close the reader on `port`. */
static void session(uint32_t port, int32_t expected_kind) {
    CHECK(Tessera_IdentifyCard1(port) == expected_kind);
    int32_t handle = 0;
    CHECK(Tessera_InitEnv1(port, &handle) == TESSERA_OK);
    CHECK(handle != 0);
    CHECK(Tessera_Reset1(handle) == TESSERA_OK);
    uint8_t first[16] = {0};
    uint8_t second[16] = {0};
    const uint32_t length = 16;
    CHECK(Tessera_GetRanum1(handle, first, &length) == TESSERA_OK);
    CHECK(Tessera_GetRanum1(handle, second, &length) == TESSERA_OK);
    CHECK(memcmp(first, second, 16) != 0);
    CHECK(Tessera_ClearEnv1(&handle) == TESSERA_OK);
}

int main(void) {
    pem_round_trip();
    for (int round = 0; round < 100; ++round) {
#if defined(TESSERA_TEST_ISSUING)
        session(1, TESSERA_CARD_READER_CARD);
#else
        /* The token edition opens the reader card too, through its own reader library. */
        session(2, TESSERA_CARD_USB_TOKEN);
        session(1, TESSERA_CARD_READER_CARD);
#endif
        if (failures != 0) {
            break;
        }
    }
    /* No card behind COM9: the reader does not open. */
    int32_t handle = 0;
    CHECK(Tessera_InitEnv1(9, &handle) == TESSERA_E_OPEN_FAILED);
    CHECK(Tessera_ClearEnv1(&handle) == TESSERA_E_NO_HANDLE);
    /* The edition's own exports are imported at load time like the shared ones. */
#if defined(TESSERA_TEST_ISSUING)
    CHECK(&Tessera_InitCard1 != NULL && &Tessera_WriteCard1 != NULL);
#else
    CHECK(&Tessera_rsaPubkeyEncrypt1 != NULL && &Tessera_Sign_NoHash1 != NULL);
#endif
    printf("%s: %d failure(s)\n", failures == 0 ? "ok" : "FAILED", failures);
    return failures == 0 ? 0 : 1;
}
