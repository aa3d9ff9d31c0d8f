/* A test-only winscard.dll for Wine: the PC/SC calls the reader libraries make, served by the
 * virtual card's operating system over card files, so that the reader libraries' PC/SC path runs
 * on Windows without a reader.  Wine loads it instead of its own winscard.dll when it lies beside
 * the program and WINEDLLOVERRIDES has winscard=n.
 *
 * Readers, from the environment (read when a context is established):
 *   TESSERA_WINSCARD_CARDS     card files separated by ';', one reader each, listed in that
 *                              order as "Tessera Double Reader 0", "... 1" and so on.  A reader
 *                              has a card while its file exists; a file that cannot be read as
 *                              a card is a mute card.  Unset or empty: no readers.
 *   TESSERA_WINSCARD_PROTOCOL  T1 (default) or T0.  Under T=0 an answer with data is announced
 *                              as 61xx and handed out by GET RESPONSE, as T=0 cards do.
 *   TESSERA_WINSCARD_SERVICE   "stopped": every call fails with SCARD_E_NO_SERVICE.
 *
 * A card is powered by the first connection and read from its file then and at every reset; it
 * saves itself to the file after every command that changed it.  All connections to a reader
 * share its one card.  A reset or power-down by one connection makes the next call of every
 * other connection fail once with SCARD_W_RESET_CARD, until it reconnects, as Windows does.
 *
 * Controls for a test in the same process (GetProcAddress on GetModuleHandleA("winscard.dll")),
 * plain C calling convention: */
#ifndef TESSERA_WINSCARD_DOUBLE_H
#define TESSERA_WINSCARD_DOUBLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The next SCardTransmit waits this long before it serves the command. */
void WinscardDouble_StallNextTransmit(uint32_t milliseconds);
/* The next SCardTransmit fails with this result without reaching the card. */
void WinscardDouble_FailNextTransmit(int32_t result);
/* Contexts established and not released; connections made and not disconnected. */
uint32_t WinscardDouble_OpenContexts(void);
uint32_t WinscardDouble_OpenConnections(void);
/* Commands the cards have been given (GET RESPONSE under T=0 included). */
uint32_t WinscardDouble_Transmits(void);

#ifdef __cplusplus
}
#endif

#endif
