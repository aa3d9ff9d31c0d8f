/* A reader library for tests that stands in front of a real one and breaks one exchange on
 * purpose.  Built twice into one folder, as libtessera.so and libOrrinUsbToken.so; each copy
 * loads the real reader library of its own name (dlopen by path, RTLD_LOCAL) and forwards the
 * six entry points to it.  Put the folder first on LD_LIBRARY_PATH: the token edition loads its
 * reader libraries by name, and the issuing edition's load-time link to libtessera.so finds the
 * double before the real one.
 *
 * Only ICC_reset and ICC_tsi_api count as exchanges; CT_open, CT_reset, CT_close and DesEncrypt
 * pass through uncounted.  Each copy counts its own exchanges.
 *
 * Control by environment, read once when the copy is loaded (for a separate process):
 *   TESSERA_FAULT_LIBRARY  path of the real reader library (default: the one built beside it,
 *                          compiled in)
 *   TESSERA_FAULT_MODE     none | status | lost | overlong | overlong-by-one | empty |
 *                          kill-before | kill-after   (the FAULTY_* modes below, in lower case)
 *   TESSERA_FAULT_STEP     N >= 1: the N-th exchange after loading is the one broken
 *
 * Control in process, through the exports below (dlsym on the copy's handle; a test that loads
 * the copy by path before the product keeps it, and its count, across the product's binds):
 *   FaultyReader_Arm(mode, step)  counts from 0 again; the step-th exchange after it is broken
 *   FaultyReader_Exchanges()      exchanges counted since loading or the last arm
 *   FaultyReader_Fired()          1 once the armed exchange has been broken, else 0 (also
 *                                 when the mode finds nothing to change in the armed exchange)
 *
 * Modes, applied to the armed exchange only:
 *   FAULTY_STATUS          not forwarded: the card never sees the command; 0x6F00, no data
 *   FAULTY_LOST            forwarded, so the card acts on it; its answer is replaced by 0x6F00
 *                          and no data (an answer lost on the way back)
 *   FAULTY_OVERLONG        forwarded; the card's status is returned, but the length claims 255
 *                          bytes, more than any room the product gives (200 at most)
 *   FAULTY_OVERLONG_BY_ONE forwarded; the length claims exactly one byte more than the room
 *                          (ICC_reset: 201, its room is 200)
 *   FAULTY_EMPTY           forwarded; the card's status is returned but its data are dropped
 *                          (length 0), as from a transport that lost them.  Only an answer
 *                          that carries data counts as broken; ICC_reset passes unchanged
 *   FAULTY_KILL_BEFORE     the process raises SIGKILL before forwarding
 *   FAULTY_KILL_AFTER      the process raises SIGKILL after the card has answered, before the
 *                          answer reaches the caller
 * An over-long claim is only a claim: no byte is written past the room. */
#ifndef TESSERA_FAULTY_READER_H
#define TESSERA_FAULTY_READER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum FaultyMode {
    FAULTY_NONE = 0,
    FAULTY_STATUS = 1,
    FAULTY_LOST = 2,
    FAULTY_OVERLONG = 3,
    FAULTY_OVERLONG_BY_ONE = 4,
    FAULTY_KILL_BEFORE = 5,
    FAULTY_KILL_AFTER = 6,
    FAULTY_EMPTY = 7
};

void FaultyReader_Arm(int32_t mode, uint32_t step);
uint32_t FaultyReader_Exchanges(void);
int32_t FaultyReader_Fired(void);

#ifdef __cplusplus
}
#endif

#endif
