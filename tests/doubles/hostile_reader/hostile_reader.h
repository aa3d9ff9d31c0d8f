/* A reader library for fuzzing that answers every call from a stream of bytes instead of a
 * card: whatever the stream says, within the room it is given, and claims of any length up to
 * 255.  Built under both reader library names (libtessera.so, libOrrinUsbToken.so) into one
 * folder; every copy keeps its own source, set through HostileReader_SetSource.
 *
 * The stream is read on demand, call by call, so one stream can drive both the caller's choices
 * and the reader's answers.  Once the source gives no more bytes, every call fails quietly:
 * CT_open gives no handle, CT_reset and the card exchanges answer 0x6F00 with no data, and
 * CT_close succeeds (so a caller can always close what it opened).
 *
 * Encoding, per call:
 *   CT_open      one byte b: handle b & 7 (0: the open fails)
 *   CT_reset     one byte b: below 0xC0 0x9000, else a status as for an answer with selector b
 *   CT_close     one byte b: below 0xE0 closed (0), else b
 *   ICC_reset    an answer with a room of 200
 *   ICC_tsi_api  an answer with the room the caller gave in *response_length
 *   DesEncrypt   no byte: out = in XOR key XOR 0x5A (a reader may compute anything)
 * An answer is a control byte c and what it asks for:
 *   status, c & 0x0F: 0..7 0x9000; 8 0x6200; 9 0x6983; 10 0x6A82; 11 0x6300 | next byte;
 *                     12 0x6100 | next byte; 13 0x6C00 | next byte; 14 0x6F00;
 *                     15 any 16-bit value (next two bytes, big-endian)
 *   data, (c >> 4) & 3: 0 a length byte L, then L data bytes (past the room: room bytes are
 *                         written and L is claimed); 1 exactly the room, from the stream;
 *                         2 a fill byte, the room filled, room + 1 claimed;
 *                         3 a fill byte, the room filled, 255 claimed
 * Bytes the stream runs out of read as 0.  No byte is written past the room. */
#ifndef TESSERA_HOSTILE_READER_H
#define TESSERA_HOSTILE_READER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies up to `wanted` next bytes of the stream to `out`; returns how many it gave. */
typedef size_t (*HostileSource)(void* context, uint8_t* out, size_t wanted);

/* Sets the source of every later answer (null: an empty stream). */
void HostileReader_SetSource(HostileSource source, void* context);

#ifdef __cplusplus
}
#endif

#endif
