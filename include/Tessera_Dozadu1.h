/* Tessera_Dozadu1: flat C interface to an RSA smart card or USB token.
 *
 * Two editions share this header and the file name of the library:
 *   - the issuing edition (TESSERA_EDITION_ISSUING) formats and personalises cards;
 *   - the token edition (TESSERA_EDITION_TOKEN) encrypts and decrypts with RSA and signs or
 *     verifies a caller-supplied digest.
 * Exports marked [issuing] or [token] exist only in that edition; the rest exist in both.
 *
 * Conventions
 *   - Every function returns a signed 32-bit result code, 0 for success (TESSERA_OK).
 *   - The caller owns every buffer.  An "in/out length" carries the buffer's room in and the
 *     number of bytes written out; it is left unchanged on failure.
 *   - Every value at this interface is big-endian.  RSA keys are 1024 bits: signatures and
 *     ciphertexts are 128 bytes.
 *   - PINs and the unlock code are exactly 8 bytes, sent to the card unchanged.
 *   - Threads: calls on different handles may run on different threads at once.  What belongs
 *     to a card (its reset data, the secure-messaging keys of a call) is kept per call and
 *     thread; the issuing keys kept between Tessera_InitCard1 and Tessera_WriteCard1 are kept
 *     per card.  The token edition's table of open handles and their reader libraries is the
 *     one shared state, behind one lock that no card exchange is made under.  One handle is
 *     used from one thread at a time.
 *   - [token] A handle always reaches the reader library that opened it; opens, identifies and
 *     closes on other ports never change that.
 *   - On 32-bit Windows every function is __stdcall and exported undecorated. */
#ifndef TESSERA_DOZADU1_H
#define TESSERA_DOZADU1_H

#include <stdint.h>

#include "tessera/callconv.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TESSERA_API
#define TESSERA_API
#endif

/* ---- Result codes ------------------------------------------------------------------------
 * Codes are small numbers grouped by the step that failed; a number can mean different things
 * in different families, so each name says which family it belongs to. */
enum {
    TESSERA_OK = 0,

    /* session */
    TESSERA_E_RESET_WARNING = 1,  /* card reset answered 6200 */
    TESSERA_E_OPEN_FAILED = 2,    /* the reader would not open */
    TESSERA_E_RESET_FAILED = 5,   /* reader or card reset failed */
    TESSERA_E_NO_HANDLE = 9,      /* the reader handle is 0 */
    TESSERA_E_CLOSE_FAILED = 40,  /* the reader would not close */
    TESSERA_E_CARD_STATE_1 = 610, /* reset data report card state 1 .. 4 */
    TESSERA_E_CARD_STATE_2 = 620,
    TESSERA_E_CARD_STATE_3 = 630,
    TESSERA_E_CARD_STATE_4 = 640,
    TESSERA_E_NO_READER_LIBRARY = 740, /* [token] no reader library bound */

    /* card kinds returned by Tessera_IdentifyCard1 */
    TESSERA_CARD_OTHER = 10,
    TESSERA_CARD_READER_CARD = 100,
    TESSERA_CARD_USB_TOKEN = 200,

    /* PIN */
    TESSERA_E_APP_PIN_WARNING = 1, /* application-PIN check answered 6200 */
    TESSERA_E_APP_PIN_FAILED = 2,  /* application-PIN check failed otherwise */
    TESSERA_E_PIN_WRONG = 3,       /* user-PIN VERIFY refused */
    TESSERA_E_PIN_BLOCKED = 9,     /* the card answered 6983 */
    TESSERA_E_SIGN_PIN_WRONG = 90, /* user-PIN VERIFY refused before signing */
    TESSERA_E_PIN_CHANGE_FAILED = 110,
    TESSERA_E_UNLOCK_FAILED = 120,

    /* arguments (verification and RSA) */
    TESSERA_E_ARG_FIRST = 5,     /* first input null or empty */
    TESSERA_E_ARG_SECOND = 6,    /* second input null or empty */
    TESSERA_E_ARG_RANGE = 20,    /* a length or capacity out of range */
    TESSERA_E_KEY_TOO_SHORT = 1, /* [issuing] verification key shorter than 140 bytes */

    /* challenge and secure messaging */
    TESSERA_E_CHALLENGE_FAILED = 50,
    TESSERA_E_EXTERNAL_AUTH_FAILED = 70,
    TESSERA_E_SM_ENCRYPT_FAILED = 650,
    TESSERA_E_SM_MAC_FAILED = 660,

    /* certificates and card files */
    TESSERA_E_NO_CA_FILE = 320,
    TESSERA_E_NO_PUBLIC_KEY = 340,
    TESSERA_E_CARD_INFO_READ = 350,
    TESSERA_E_SELECT_CERT = 400,
    TESSERA_E_SELECT_CARD_INFO = 450,
    TESSERA_E_READ_CERT = 490,

    /* signing, verification, RSA */
    TESSERA_E_HASH_FAILED = 510,
    TESSERA_E_DIGEST_INFO_FAILED = 520,
    TESSERA_E_BLOCK_FAILED = 530,
    TESSERA_E_REVERSE_FAILED = 540,
    TESSERA_E_SIGN_COMMAND_FAILED = 550,
    TESSERA_E_SIGNATURE_MISMATCH = 580,
    TESSERA_E_DECRYPT_COMMAND_FAILED = 730,

    /* certificate verdicts of GetCertVerified1 */
    TESSERA_CERT_VALID = 0,
    TESSERA_CERT_BAD_SIGNATURE = 1,
    TESSERA_CERT_NOT_YET_VALID = 2,
    TESSERA_CERT_EXPIRED = 3,
    TESSERA_CERT_UNUSABLE = 4,

    /* PEM codec */
    TESSERA_PEM_NO_INPUT = 1,
    TESSERA_PEM_NO_ROOM = 2,
    TESSERA_PEM_BAD_INPUT = 3, /* text too short to decode, or no output to write to */

    /* [issuing] card issuing */
    TESSERA_E_SELECT_MF = 100,
    TESSERA_E_ISSUER_CODE = 130,
    TESSERA_E_CREATE_MF = 140,
    TESSERA_E_CREATE_1001 = 180,
    TESSERA_E_CREATE_1002 = 190,
    TESSERA_E_CREATE_1003 = 200,
    TESSERA_E_CREATE_1004 = 210,
    TESSERA_E_CREATE_1005 = 220,
    TESSERA_E_CREATE_1006 = 230,
    TESSERA_E_CREATE_1007 = 240,
    TESSERA_E_CREATE_1008 = 250,
    TESSERA_E_INSTALL_AUTH_KEY = 260,
    TESSERA_E_INSTALL_PIN = 270,
    TESSERA_E_INSTALL_UNLOCK_03 = 280,
    TESSERA_E_INSTALL_UNLOCK_04 = 290,
    TESSERA_E_KEY_PAIR = 300,
    TESSERA_E_PUBLIC_KEY_READ = 310,
    TESSERA_E_ISSUING_STATE = 350,
    TESSERA_E_TERMINATED = 360,
    TESSERA_E_FORMAT = 380,
    TESSERA_E_SELECT_1006 = 410,
    TESSERA_E_SELECT_1002 = 420,
    TESSERA_E_SELECT_1005 = 430,
    TESSERA_E_SELECT_1004 = 440,
    TESSERA_E_CLOSE_ISSUING = 470,
    TESSERA_E_WRITE_CHUNK = 500,
    TESSERA_E_WRITE_KEY_05 = 600,
    TESSERA_E_WRITE_KEY_08 = 680,
    TESSERA_E_WRITE_KEY_09 = 690,
    TESSERA_E_CARD_KEYS = 720,
    TESSERA_E_REISSUE_REFUSED = 90,
    TESSERA_E_CARD_STATE_AT_ISSUE = 1000
};

/* ---- Session ------------------------------------------------------------------------------ */

/* Opens the reader on COM<port> (0 opens COM1, above 4 opens COM4) and resets the card.
 * Results: 0, 1, 2, 5, 740 [token].  On 1 and 5 the reader stays open: close it with
 * Tessera_ClearEnv1. */
TESSERA_API int32_t TESSERA_CALL Tessera_InitEnv1(uint32_t port, int32_t* handle);
TESSERA_API int32_t TESSERA_CALL Tessera_Init1(uint32_t port, int32_t* handle);
/* Closes the reader; the handle variable is read, not cleared.  Results: 0, 9, 40. */
TESSERA_API int32_t TESSERA_CALL Tessera_ClearEnv1(int32_t* handle);
/* Resets the card and keeps its 8 card-block bytes.  Results: 0, 1, 9, 610..640, or the
 * card's status word itself (0x6983 gives 27011). */
TESSERA_API int32_t TESSERA_CALL Tessera_Reset1(int32_t handle);
/* Opens, resets and closes the reader.  Results: card kinds 10, 100, 200; 1, 2, 5, 40,
 * 610..640, 740 [token]. */
TESSERA_API int32_t TESSERA_CALL Tessera_IdentifyCard1(uint32_t port);

/* ---- Card information and random numbers ------------------------------------------------- */

/* Writes *length random bytes from the card.  Results: 0, 1, 9, 20, 50. */
TESSERA_API int32_t TESSERA_CALL Tessera_GetRanum1(int32_t handle, uint8_t* out,
                                                   const uint32_t* length);
/* The card-information record; `out` must hold 200 bytes.  Results: 0, 20, 350, 450. */
TESSERA_API int32_t TESSERA_CALL Tessera_GetCardInfo1(int32_t handle, uint8_t* out,
                                                      uint32_t* length);

/* ---- PIN ---------------------------------------------------------------------------------- */

TESSERA_API int32_t TESSERA_CALL Tessera_LocalVerify1(int32_t handle);
TESSERA_API int32_t TESSERA_CALL Tessera_Double_VerifyPin1(int32_t handle, uint32_t reserved1,
                                                           const uint8_t* pin, uint32_t reserved2);
TESSERA_API int32_t TESSERA_CALL Tessera_Double_UnlockPin1(int32_t handle,
                                                           const uint8_t* unlock_code,
                                                           const uint8_t* new_pin);
TESSERA_API int32_t TESSERA_CALL Tessera_Double_ChangeUsePin1(int32_t handle,
                                                              const uint8_t* current_pin,
                                                              const uint8_t* new_pin);

/* ---- Signing and verification --------------------------------------------------------------- */

/* Signature buffer: 128 bytes; *signature_length is its room in and the length out. */
TESSERA_API int32_t TESSERA_CALL Tessera_Double_SignProc1(int32_t handle, uint32_t reserved,
                                                          const uint8_t* data, uint32_t length,
                                                          uint8_t* signature,
                                                          uint32_t* signature_length,
                                                          const uint8_t* pin);
TESSERA_API int32_t TESSERA_CALL Tessera_Double_SignProc_Sp(int32_t handle, uint32_t reserved,
                                                            const uint8_t* data, uint32_t length,
                                                            uint8_t* signature,
                                                            uint32_t* signature_length,
                                                            const uint8_t* pin);
TESSERA_API int32_t TESSERA_CALL Tessera_Double_SignDigest1(
    int32_t handle, uint32_t reserved, const uint8_t* digest, uint32_t digest_length,
    uint8_t* signature, uint32_t* signature_length, const uint8_t* pin);
/* [token] */
TESSERA_API int32_t TESSERA_CALL Tessera_Sign_NoHash1(int32_t handle, uint32_t reserved,
                                                      const uint8_t* digest, uint32_t digest_length,
                                                      uint8_t* signature,
                                                      uint32_t* signature_length,
                                                      const uint8_t* pin);
/* Key form: [issuing] the 140-byte DER RSAPublicKey; [token] the bare 128-byte modulus.
 * Results: 0 valid, 580 mismatch, 1 [issuing] short key, 5, 6, 20, 510, 520, 530.  A signature
 * counts only when the public-key operation on it succeeds and yields the expected block: a
 * signature whose number is not below the modulus, or that has more significant bytes than the
 * modulus once leading zero bytes are set aside, is a mismatch (580). */
TESSERA_API int32_t TESSERA_CALL Tessera_Double_VerifyProc1(
    uint32_t reserved1, uint32_t reserved2, const uint8_t* public_key, uint32_t public_key_length,
    const uint8_t* data, uint32_t length, const uint8_t* signature, uint32_t signature_length);
/* [token] */
TESSERA_API int32_t TESSERA_CALL
Tessera_Verify_NoHash1(uint32_t reserved1, uint32_t reserved2, const uint8_t* modulus,
                       uint32_t modulus_length, const uint8_t* digest, uint32_t digest_length,
                       const uint8_t* signature, uint32_t signature_length);

/* ---- RSA encryption [token] --------------------------------------------------------------- */

TESSERA_API int32_t TESSERA_CALL Tessera_rsaPubkeyEncrypt1(const uint8_t* modulus,
                                                           const uint8_t* plaintext,
                                                           uint32_t plaintext_length, uint8_t* out,
                                                           uint32_t* out_length, int32_t handle);
/* The card decrypts with its private key after the application PIN only: the card asks for no
 * user PIN before decrypting, so whoever holds the open reader handle can decrypt.  Guard the
 * handle accordingly.  The decrypted block must be 00 02, at least eight non-zero padding
 * bytes, 00, then the plaintext; any other block is 540, the same code whatever is wrong with
 * it, and the unpadding runs in constant time.  Results: 0, 1, 2, 20, 540, 730, 740. */
TESSERA_API int32_t TESSERA_CALL Tessera_rsaPrikeyDecrypt1(uint32_t reserved,
                                                           const uint8_t* ciphertext,
                                                           uint32_t ciphertext_length, uint8_t* out,
                                                           uint32_t* out_length, int32_t handle);

/* ---- PEM body (Base64) -------------------------------------------------------------------- */

/* *text_length: room in, needed length out (also on result 2; pass a room of 0 to ask the
 * size).  No terminator is written.  Results: 0, 1 no input, 2 no room, 3 no output buffer. */
TESSERA_API int32_t TESSERA_CALL EncodePEMBlock1(const uint8_t* data, uint32_t length, char* text,
                                                 uint32_t* text_length);
/* Decodes one unbroken run of Base64 characters.  Results: 0, 1 no input, 2 no room,
 * 3 a text of 1 to 3 characters (too short to hold one group) or no output buffer. */
TESSERA_API int32_t TESSERA_CALL DecodePEMBlock1(const char* text, uint32_t length, uint8_t* data,
                                                 uint32_t* data_length);

/* ---- Certificates -------------------------------------------------------------------------- */

/* Reads the signing certificate (DER) from the card.  `cert` must hold 2048 bytes, the size of
 * the card's certificate file: a card that offers more gives 490.  Results: 0, 1, 2, 400, 490. */
TESSERA_API int32_t TESSERA_CALL Tessera_GetSignCert1(int32_t handle, uint8_t* cert,
                                                      uint32_t* cert_length);
/* The certificate's public key in this edition's verification form. */
TESSERA_API int32_t TESSERA_CALL GetUsrPubKey1(const uint8_t* cert, uint8_t* key,
                                               uint32_t* key_length);
/* One field of a certificate through the base library; `value` must hold 256 bytes. */
TESSERA_API int32_t TESSERA_CALL GetCertInfo1(uint32_t cert_length, const uint8_t* cert,
                                              int32_t item, int32_t* reserved,
                                              uint32_t* value_length, uint8_t* value);
/* Checks a certificate against the CA certificate "casign.cer" in the system directory and a
 * time "YYYYMMDDhhmmss" in UTC, used as given (null or empty: the current UTC time, the
 * scale of the certificate's own times).  Results: 0 valid, 1 bad signature,
 * 2 not yet valid, 3 expired, 4 unusable input, 320 no CA file. */
TESSERA_API int32_t TESSERA_CALL GetCertVerified1(uint32_t reserved, uint32_t cert_length,
                                                  const uint8_t* cert, const char* time);

/* ---- Card issuing [issuing] ---------------------------------------------------------------- */

TESSERA_API int32_t TESSERA_CALL Tessera_FormatCard1(int32_t handle);
/* `public_key` must hold 140 bytes; `issuer_code` is "" for a blank card, 8 characters for
 * a card that was issued before. */
TESSERA_API int32_t TESSERA_CALL Tessera_InitCard1(int32_t handle, uint8_t* public_key,
                                                   uint32_t* public_key_length,
                                                   const char* issuer_code);
TESSERA_API int32_t TESSERA_CALL
Tessera_WriteCard1(int32_t handle, const uint8_t* sign_cert, const uint8_t* object_1006,
                   const uint8_t* object_1002, const uint8_t* object_1005,
                   const uint8_t* object_1004, uint32_t reserved7, uint32_t reserved8,
                   const char* card_info, uint32_t reserved10, const uint8_t* unlock_code);

#ifdef __cplusplus
}
#endif

#endif
