/* What this project's reader libraries offer beyond the reader library contract
 * (tessera/reader_library.h).  Tessera_Dozadu1 never calls these; a program that loads the
 * product (tessera-tool) finds the reader library the product loaded and asks it why an open
 * failed, what the card last answered, which backend serves it and which readers there are.
 * A reader library from elsewhere lacks them: look each one up by name (dlsym, GetProcAddress)
 * and do without when it is missing.
 *
 *   TesseraReader_LastError       the reason of the calling thread's latest CT_open or ICC_reset:
 *                                 a TESSERA_READER_E_* code (TESSERA_READER_OK after one that
 *                                 succeeded) and, in text (room bytes, always NUL-terminated
 *                                 when room > 0), the same in words.  Per thread: the product
 *                                 calls the reader library on its caller's thread.
 *   TesseraReader_LastCardStatus  the status word (SW1 SW2) of the calling thread's latest
 *                                 ICC_tsi_api exchange, 0 before the first one.
 *   TesseraReader_Backend         the backend that TESSERA_READER selects, in words
 *                                 ("virtual: card files COMn.card in /home/a/cards").  Returns
 *                                 the length of the whole text; text holds as much as fits.
 *   TesseraReader_ListReaders     one line per reader the backend serves, fields separated by
 *                                 tabs: the port number that reaches it (0 for none), the
 *                                 reader's name, its card state (card, empty, mute, unusable,
 *                                 busy) and a detail in words ("" for none).  Returns the length
 *                                 of the whole text, or -1 with TesseraReader_LastError set when
 *                                 the readers cannot be listed.
 *
 * All of them are __stdcall (TESSERA_CALL) and exported undecorated, like the contract's. */
#ifndef TESSERA_READER_EXTRAS_H
#define TESSERA_READER_EXTRAS_H

#include <stdint.h>

#include "tessera/callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TESSERA_READER_OK 0
#define TESSERA_READER_E_PORT_NAME 1         /* not a port name COM1..COM255 */
#define TESSERA_READER_E_BACKEND 2           /* TESSERA_READER names no backend */
#define TESSERA_READER_E_NO_SERVICE 3        /* the PC/SC service cannot be reached */
#define TESSERA_READER_E_NO_READER 4         /* no reader for that port or name */
#define TESSERA_READER_E_NO_CARD 5           /* a reader without a card */
#define TESSERA_READER_E_CARD_FILE_MISSING 6 /* virtual card: no card file */
#define TESSERA_READER_E_CARD_FILE_UNREADABLE 7
#define TESSERA_READER_E_NOT_A_CARD_FILE 8
#define TESSERA_READER_E_CARD_FILE_DAMAGED 9
#define TESSERA_READER_E_CARD_BUSY 10 /* another process (or application) holds the card */
#define TESSERA_READER_E_CARD_MUTE 11 /* the card does not answer */
#define TESSERA_READER_E_TOO_MANY 12  /* too many readers open at once */
#define TESSERA_READER_E_OTHER 13

typedef int32_t(TESSERA_CALL* TesseraReader_LastError_fn)(char* text, uint32_t room);
typedef int32_t(TESSERA_CALL* TesseraReader_LastCardStatus_fn)(void);
typedef int32_t(TESSERA_CALL* TesseraReader_Backend_fn)(char* text, uint32_t room);
typedef int32_t(TESSERA_CALL* TesseraReader_ListReaders_fn)(char* text, uint32_t room);

#ifndef TESSERA_READER_NO_PROTOTYPES
int32_t TESSERA_CALL TesseraReader_LastError(char* text, uint32_t room);
int32_t TESSERA_CALL TesseraReader_LastCardStatus(void);
int32_t TESSERA_CALL TesseraReader_Backend(char* text, uint32_t room);
int32_t TESSERA_CALL TesseraReader_ListReaders(char* text, uint32_t room);
#endif

#ifdef __cplusplus
}
#endif

#endif
