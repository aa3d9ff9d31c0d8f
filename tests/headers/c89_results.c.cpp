/* The result table as a C89 program uses it: declarations at the top of blocks, no inline, no
 * "//" comments.  Checks a few lookups and prints "ok" or what differs. */
#include <stdio.h>
#include <string.h>

#include "Tessera_Results.h"

static int failures = 0;

static void Expect(const char* what, const char* got, const char* want) {
    if (got == 0 || strcmp(got, want) != 0) {
        printf("FAIL %s: \"%s\", expected \"%s\"\n", what, got != 0 ? got : "(null)", want);
        ++failures;
    }
}

int main(void) {
    const char* none;
    Expect("pin 9", Tessera_ResultText(TESSERA_FAMILY_PIN, TESSERA_E_PIN_BLOCKED),
           "the PIN is blocked after three wrong tries; unlock it with the unlock code and a "
           "new PIN");
    /* 1 means something else in each family. */
    Expect("session 1", Tessera_ResultText(TESSERA_FAMILY_SESSION, 1),
           "the card answered the reset with a warning (status 6200) and may not work properly");
    Expect("session 100", Tessera_ResultText(TESSERA_FAMILY_SESSION, TESSERA_CARD_READER_CARD),
           "a reader card (kind 100)");
    Expect("status word", Tessera_ResultText(TESSERA_FAMILY_PIN, 0x6983),
           "the card refused the reset; the code is the card's status word (as a decimal "
           "number)");
    Expect("unlisted", Tessera_ResultText(TESSERA_FAMILY_PEM, 0x6983),
           "a result code that this family of functions does not list");
    Expect("family name", Tessera_ResultFamilyName(TESSERA_FAMILY_CERT_CHECK), "cert-check");
    Expect("unknown family", Tessera_ResultFamilyName(TESSERA_FAMILY_COUNT + 1), "unknown");
    none = Tessera_ResultFind(TESSERA_FAMILY_VERIFY, 12345);
    if (none != 0) {
        printf("FAIL find: \"%s\" for a code the family does not list\n", none);
        ++failures;
    }
    if (failures == 0) {
        printf("ok\n");
    }
    return failures == 0 ? 0 : 1;
}
