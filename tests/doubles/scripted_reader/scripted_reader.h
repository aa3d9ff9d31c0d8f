/* A reader library for tests: it answers from a script instead of a card and records every
 * call with its exact bytes.  Built twice, as "tessera" and as "OrrinUsbToken"; each copy has
 * its own script and record.  The control functions are reached with dlsym on the copy's
 * handle. */
#ifndef TESSERA_SCRIPTED_READER_H
#define TESSERA_SCRIPTED_READER_H

#include <stdint.h>

#include "tessera/callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

enum ScriptedCallKind {
    SCRIPTED_CT_OPEN = 1,
    SCRIPTED_CT_CLOSE = 2,
    SCRIPTED_CT_RESET = 3,
    SCRIPTED_ICC_RESET = 4,
    SCRIPTED_ICC_TSI_API = 5,
    SCRIPTED_DES_ENCRYPT = 6
};

#define SCRIPTED_MAX_COMMAND 512

typedef struct ScriptedCall {
    int32_t kind;
    int32_t handle;
    char port[16];           /* CT_open */
    uint32_t command_length; /* ICC_tsi_api */
    uint8_t command[SCRIPTED_MAX_COMMAND];
    uint32_t response_room; /* *response_length on entry of ICC_tsi_api */
} ScriptedCall;

/* Called for an ICC_tsi_api with no queued answer: fills response (at most `room` bytes),
 * *response_length, and returns the status word. */
typedef uint32_t (*ScriptedResponder)(void* context, const uint8_t* command, uint32_t length,
                                      uint8_t* response, uint8_t* response_length, uint8_t room);

/* Clears the script, the record and every setting back to the defaults: CT_open returns
 * 0x1234, CT_reset 0x9000, CT_close 0; an unscripted ICC_reset or ICC_tsi_api answers 0x6F00
 * with no data. */
TESSERA_EXPORT void Scripted_Clear(void);
TESSERA_EXPORT void Scripted_SetOpenResult(int32_t handle);
TESSERA_EXPORT void Scripted_SetReaderResetResult(int32_t status);
TESSERA_EXPORT void Scripted_SetCloseResult(int32_t result);
TESSERA_EXPORT void Scripted_QueueReset(uint32_t status, const uint8_t* data, uint32_t length);
TESSERA_EXPORT void Scripted_QueueAnswer(uint32_t status, const uint8_t* data, uint32_t length);
/* An answer that claims `claimed_length` data bytes whatever it holds (a misbehaving reader). */
TESSERA_EXPORT void Scripted_QueueRawAnswer(uint32_t status, uint8_t claimed_length);
TESSERA_EXPORT void Scripted_SetResponder(ScriptedResponder responder, void* context);
TESSERA_EXPORT uint32_t Scripted_CallCount(void);
/* Copies call `index` (0 = oldest); returns 0 when there is no such call. */
TESSERA_EXPORT int32_t Scripted_GetCall(uint32_t index, ScriptedCall* out);
/* Number of queued answers not yet consumed. */
TESSERA_EXPORT uint32_t Scripted_Pending(void);

#ifdef __cplusplus
}
#endif

#endif
