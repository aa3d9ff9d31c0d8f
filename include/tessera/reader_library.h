/* The reader library contract: what Tessera_Dozadu1 relies on from "tessera.dll" and
 * "OrrinUsbToken.dll" (Linux: libtessera.so, libOrrinUsbToken.so).
 *
 * Any library that offers these entry points with this behaviour serves the product:
 *
 *   CT_open      port name "COM1".."COM4"; returns a non-zero reader handle, 0 on failure.
 *   CT_reset     returns 0x9000 when the reader is ready, anything else is a failure.
 *   ICC_reset    resets the card; on 0x9000 the reset data (ATR) stand in the 200-byte buffer
 *                and their length in *length.
 *   ICC_tsi_api  exchanges one command APDU.  *response_length is 200 (the buffer's room) on
 *                entry and the number of response data bytes (without SW1 SW2) on return.
 *                Returns SW1 SW2, 0x9000 for success.
 *   CT_close     returns 0 when the reader was closed.
 *   DesEncrypt   single DES of one 8-byte block: out = DES_key(in).
 *
 * All calls are synchronous and run on the caller's thread. */
#ifndef TESSERA_READER_LIBRARY_H
#define TESSERA_READER_LIBRARY_H

#include <stdint.h>

#include "tessera/callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room of every response and reset-data buffer the product hands to the reader library. */
#define TESSERA_READER_BUFFER_ROOM 200

typedef int32_t(TESSERA_CALL* CT_open_fn)(const char* port_name);
typedef int32_t(TESSERA_CALL* CT_close_fn)(int32_t handle);
typedef int32_t(TESSERA_CALL* CT_reset_fn)(int32_t handle);
typedef int32_t(TESSERA_CALL* ICC_reset_fn)(int32_t handle, uint8_t* length, uint8_t* reset_data);
typedef int32_t(TESSERA_CALL* ICC_tsi_api_fn)(int32_t handle, uint32_t command_length,
                                              const uint8_t* command, uint8_t* response_length,
                                              uint8_t* response);
typedef void(TESSERA_CALL* DesEncrypt_fn)(uint8_t* out, const uint8_t* in, const uint8_t* key);

/* Declarations for a library that links the reader library at load time (and for the reader
 * libraries themselves, which define them). */
#ifndef TESSERA_READER_NO_PROTOTYPES
int32_t TESSERA_CALL CT_open(const char* port_name);
int32_t TESSERA_CALL CT_close(int32_t handle);
int32_t TESSERA_CALL CT_reset(int32_t handle);
int32_t TESSERA_CALL ICC_reset(int32_t handle, uint8_t* length, uint8_t* reset_data);
int32_t TESSERA_CALL ICC_tsi_api(int32_t handle, uint32_t command_length, const uint8_t* command,
                                 uint8_t* response_length, uint8_t* response);
void TESSERA_CALL DesEncrypt(uint8_t* out, const uint8_t* in, const uint8_t* key);
#endif

#ifdef __cplusplus
}
#endif

#endif
