/* Tessera_Results.h: every result code of Tessera_Dozadu1 as a sentence a person understands.
 *
 * A result code only means something together with the function that returned it: 1 is a
 * warning from the card for the PIN functions, a bad signature for GetCertVerified1 and "no
 * input" for the PEM codec.  So the functions are grouped into families, and a sentence is
 * looked up by family and code:
 *
 *     int32_t r = Tessera_Double_VerifyPin1(handle, 0, pin, 0);
 *     if (r != TESSERA_OK)
 *         fprintf(stderr, "%s (code %d)\n", Tessera_ResultText(TESSERA_FAMILY_PIN, r), r);
 *
 * Header only (static functions, inline where the compiler knows inline); it adds nothing to the
 * libraries' exports, and compiles as C89, C99 and later, and C++.  The table is also
 * available as an X-macro, TESSERA_RESULT_TABLE(X), calling X(family, code, sentence) once per
 * entry, for applications that want to build their own lookups or translations. */
#ifndef TESSERA_RESULTS_H
#define TESSERA_RESULTS_H

#include <stdint.h>

#include "Tessera_Dozadu1.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Families ------------------------------------------------------------------------------ */

enum {
    /* Families start at 1 and run 2, 3 and so on, one apart, up to ISSUE at 11. Zero is no family:
       Tessera_ResultFind returns null for it and Tessera_ResultFamilyName gives "unknown". The
       session family lists the card kinds 10, 100 and 200 next to its errors, because
       Tessera_IdentifyCard1 returns a kind and an error through the same result. */
    TESSERA_FAMILY_SESSION = 1, /* Tessera_InitEnv1, _Init1, _ClearEnv1, _Reset1, _IdentifyCard1 */
    /* Value 2. Here 1 is a warning given to the request for random numbers and 20 means no output
       buffer or no length. The family lists only 0, 1, 9, 20, 50, 350, 450 and 740, and it takes
       no status words. */
    TESSERA_FAMILY_RANDOM_INFO, /* Tessera_GetRanum1, Tessera_GetCardInfo1 */
    /* Value 3. In this family 9 means the PIN is blocked, not that the handle is 0, and 1 and 2
       report the application-PIN check, not the reset. This is why a code has to be looked up
       together with its family. Status words in the card's range are accepted here as well. */
    TESSERA_FAMILY_PIN,         /* Tessera_Double_VerifyPin1, _UnlockPin1, _ChangeUsePin1,
                                   Tessera_LocalVerify1 */
    TESSERA_FAMILY_SIGN,        /* Tessera_Double_SignProc1, _SignProc_Sp, _SignDigest1,
                                   Tessera_Sign_NoHash1 */
    TESSERA_FAMILY_VERIFY,      /* Tessera_Double_VerifyProc1, Tessera_Verify_NoHash1 */
    /* Value 6. Here 5 and 6 mean a missing modulus and empty data, 9 means no handle and 540 means
       the decrypted block held no plaintext. Status words are not accepted, so a code from 0x6000
       to 0x9FFF finds no sentence in this family. */
    TESSERA_FAMILY_RSA,         /* Tessera_rsaPubkeyEncrypt1, Tessera_rsaPrikeyDecrypt1 */
    /* Value 7. The family lists only codes 0 to 3, so any other code here falls back to the
       general sentence of Tessera_ResultText. */
    TESSERA_FAMILY_PEM,         /* EncodePEMBlock1, DecodePEMBlock1 */
    /* Value 8. Product codes sit next to the negative base-library codes -1, -2, -5, -6 and -7
       that are passed through. -3 and -4 are not listed here, so they give no sentence in this
       family. */
    TESSERA_FAMILY_CERT_READ,   /* Tessera_GetSignCert1, GetUsrPubKey1 */
    /* Value 9. Only 0 and the six base-library codes -1 to -5 and -7 are listed. Any positive code
       other than 0 has no sentence here. */
    TESSERA_FAMILY_CERT_INFO,   /* GetCertInfo1 */
    /* Value 10. Codes 0 to 4 are verdicts on the certificate, not failures of a call, and 320 is
       the missing CA file. Here 1 means a bad signature, where the PIN family reads it as a
       warning. */
    TESSERA_FAMILY_CERT_CHECK,  /* GetCertVerified1 */
    /* Value 11, the last family. Here 9 reads as a blocked issuer code (or no open reader), and
       100 is the failed master-file selection, while the session family reads 100 as a reader
       card. 1000 is a failed reset during issuing and lies below the status-word range, so it can
       never be mistaken for a status word. */
    TESSERA_FAMILY_ISSUE,       /* Tessera_FormatCard1, Tessera_InitCard1, Tessera_WriteCard1 */
    /* Because the families run without gaps from 1, the count equals the highest value, and a loop
       over every family runs from 1 to TESSERA_FAMILY_COUNT inclusive. The name shares the value
       11 with ISSUE, so it cannot also be a case label in Tessera_ResultFamilyName. A family added
       after ISSUE must move this alias and also gain table entries and a name. */
    TESSERA_FAMILY_COUNT = TESSERA_FAMILY_ISSUE
};

/* Codes of the base library Tessera_Client as built in this repository (client/).  GetCertInfo1
 * and the token edition's GetUsrPubKey1 pass them through, and Tessera_WriteCard1 returns the
 * one GetCertInfo gives for the certificate's common name.  They are negative, so they never
 * collide with the product's own codes. */
enum {
    /* The base-library codes are kept negative, so they never equal any product code in the table,
       whose codes run from 0 to 1000. A base code still has a sentence only in a family whose
       entries list it. This one is listed for CERT_READ, CERT_INFO and ISSUE. */
    TESSERA_BASE_E_ARGUMENT = -1,    /* a null pointer or a zero length */
    /* Listed in CERT_READ, CERT_INFO and ISSUE. ISSUE words it as a fault of the signing
       certificate given to Tessera_WriteCard1. */
    TESSERA_BASE_E_CERTIFICATE = -2, /* not a well-formed DER certificate */
    /* The table lists this code only under CERT_INFO, since only GetCertInfo1 takes an item
       number. */
    TESSERA_BASE_E_ITEM = -3,        /* an item number the base library does not know */
    /* Listed under CERT_INFO and under ISSUE, where it means the signing certificate has no common
       name. CERT_READ does not list it. */
    TESSERA_BASE_E_NO_VALUE = -4,    /* the certificate has no such value */
    /* Listed in CERT_READ, CERT_INFO and ISSUE, with a sentence that names the key, the 256-byte
       value or the 255-byte common name to suit each family. */
    TESSERA_BASE_E_NO_ROOM = -5,     /* the value or key is longer than the room for it */
    /* Listed only under CERT_READ, for the public key read out of a certificate. */
    TESSERA_BASE_E_NOT_RSA = -6,     /* the certificate's key is not an RSA key */
    /* Listed in CERT_READ, CERT_INFO and ISSUE through one shared sentence. */
    TESSERA_BASE_E_INTERNAL = -7     /* libgcrypt or libksba failed */
};

/* Tessera_Reset1 returns the card's status word itself when the card refuses the reset, and
 * some exports pass that result on: a code in this range is such a status word (0x6983 is
 * 27011). */
#define TESSERA_STATUS_WORD_FIRST 0x6000
/* The range is inclusive, from 24576 to 40959 in decimal. Every product code is at most 1000 and
   every base code is negative, so no code from the table falls inside it. For example, the status
   word 6983 arrives as 27011 = 0x6983, which is inside the range. */
#define TESSERA_STATUS_WORD_LAST 0x9FFF

/* ---- The table ------------------------------------------------------------------------------ */

/* Sentences shared by several families. */
#define TESSERA_TEXT_APP_PIN_WARNING_ \
    "the card answered the library's application-PIN check with a warning (status 6200)"
/* This sentence is used for code 2 in the PIN, SIGN, RSA and CERT_READ families, where 2 means the
   application-PIN check failed. In the session family 2 means instead that the reader would not
   open. Adjacent string literals are joined into one constant at compile time. */
#define TESSERA_TEXT_APP_PIN_FAILED_                                                     \
    "the card refused the library's application PIN: the card is not personalised yet, " \
    "or it was not issued by this library"
/* This sentence is used for code 9 in SESSION, RANDOM_INFO and RSA. PIN and SIGN read 9 as a
   blocked PIN, and ISSUE has its own sentence for 9. */
#define TESSERA_TEXT_NO_HANDLE_ "no reader is open (the reader handle is 0)"
/* This sentence is shared by every family that lists 740: session, random-info, PIN, sign, RSA and
   cert-read. Verify, PEM, cert-info, cert-check and issue have no entry for it. */
#define TESSERA_TEXT_NO_READER_LIBRARY_                                                   \
    "no reader library could be loaded: neither OrrinUsbToken nor tessera was found, or " \
    "the one found lacks an entry point"
/* #n turns the argument's tokens into a string literal, and the adjacent literals then join, so
   TESSERA_TEXT_CARD_STATE_(3) becomes one constant that reads "... card state 3 in its reset data
   ...". The argument must be the digit itself: passing TESSERA_E_CARD_STATE_3 would put that name
   into the sentence, not a number. It is used for 610 to 640 in SESSION, PIN and ISSUE. */
#define TESSERA_TEXT_CARD_STATE_(n) \
    "the card reports card state " #n " in its reset data and is not in normal use"
/* Used for code 50 in the PIN and ISSUE families. RANDOM_INFO and RSA give 50 their own sentences,
   because there the challenge is the random data asked for or the padding. */
#define TESSERA_TEXT_CHALLENGE_ \
    "the card would not give a challenge (random number) for a secure command"
/* Used for 650 in PIN and ISSUE, the two families whose entries include secure-messaging failures. */
#define TESSERA_TEXT_SM_ENCRYPT_ "secure messaging failed while encrypting the command"
/* Used for 660 in PIN and ISSUE, alongside the encryption sentence for 650. */
#define TESSERA_TEXT_SM_MAC_ "secure messaging failed while computing the command's MAC"
/* Used for code 9 in the PIN and SIGN families, where 9 comes from the card's 6983 answer. */
#define TESSERA_TEXT_PIN_BLOCKED_                                                       \
    "the PIN is blocked after three wrong tries; unlock it with the unlock code and a " \
    "new PIN"
/* Used for -1 in CERT_READ, CERT_INFO and ISSUE. */
#define TESSERA_TEXT_BASE_ARGUMENT_ "the base library was given no certificate or no room"
/* Used for -2 in CERT_READ and CERT_INFO. ISSUE has its own wording for the same code. */
#define TESSERA_TEXT_BASE_CERTIFICATE_ "the data are not a well-formed DER certificate"
/* Used for -7 in every family that lists it: CERT_READ, CERT_INFO and ISSUE. */
#define TESSERA_TEXT_BASE_INTERNAL_ \
    "the base library failed inside libgcrypt or libksba (too old, or out of memory)"

/* Each entry is X(family, code, sentence) with no separator after it, so X alone decides what one
   entry expands to, such as an if statement, an array initialiser with its own comma, or a switch
   case. The comments inside are removed before the macro is defined, so they cost nothing. Lookups
   built on the table, such as Tessera_ResultFind, take the first entry that matches, so repeating
   a family and code pair would hide the later sentence. A new entry needs a trailing backslash on
   every line except the table's last line. */
#define TESSERA_RESULT_TABLE(X)                                                                    \
    /* session */                                                                                  \
    X(TESSERA_FAMILY_SESSION, TESSERA_OK, "done")                                                  \
    X(TESSERA_FAMILY_SESSION, TESSERA_E_RESET_WARNING,                                             \
      "the card answered the reset with a warning (status 6200) and may not work properly")        \
    X(TESSERA_FAMILY_SESSION, TESSERA_E_OPEN_FAILED,                                               \
      "the reader would not open: there is no reader or no card on this port")                     \
    X(TESSERA_FAMILY_SESSION, TESSERA_E_RESET_FAILED,                                              \
      "the reader or the card would not reset: the card is missing, mute or damaged")              \
    X(TESSERA_FAMILY_SESSION, TESSERA_E_NO_HANDLE, TESSERA_TEXT_NO_HANDLE_)                        \
    X(TESSERA_FAMILY_SESSION, TESSERA_CARD_OTHER,                                                  \
      "a card of another kind: neither a reader card nor a USB token (kind 10)")                   \
    X(TESSERA_FAMILY_SESSION, TESSERA_E_CLOSE_FAILED, "the reader would not close")                \
    X(TESSERA_FAMILY_SESSION, TESSERA_CARD_READER_CARD, "a reader card (kind 100)")                \
    X(TESSERA_FAMILY_SESSION, TESSERA_CARD_USB_TOKEN, "a USB token (kind 200)")                    \
    X(TESSERA_FAMILY_SESSION, TESSERA_E_CARD_STATE_1, TESSERA_TEXT_CARD_STATE_(1))                 \
    X(TESSERA_FAMILY_SESSION, TESSERA_E_CARD_STATE_2, TESSERA_TEXT_CARD_STATE_(2))                 \
    X(TESSERA_FAMILY_SESSION, TESSERA_E_CARD_STATE_3, TESSERA_TEXT_CARD_STATE_(3))                 \
    X(TESSERA_FAMILY_SESSION, TESSERA_E_CARD_STATE_4, TESSERA_TEXT_CARD_STATE_(4))                 \
    X(TESSERA_FAMILY_SESSION, TESSERA_E_NO_READER_LIBRARY, TESSERA_TEXT_NO_READER_LIBRARY_)        \
    /* card information and random numbers */                                                      \
    X(TESSERA_FAMILY_RANDOM_INFO, TESSERA_OK, "done")                                              \
    X(TESSERA_FAMILY_RANDOM_INFO, TESSERA_E_RESET_WARNING,                                         \
      "the card answered the request for random numbers with a warning (status 6200)")             \
    X(TESSERA_FAMILY_RANDOM_INFO, TESSERA_E_NO_HANDLE, TESSERA_TEXT_NO_HANDLE_)                    \
    X(TESSERA_FAMILY_RANDOM_INFO, TESSERA_E_CHALLENGE_FAILED,                                      \
      "the card would not give random numbers (GET CHALLENGE failed)")                             \
    X(TESSERA_FAMILY_RANDOM_INFO, TESSERA_E_CARD_INFO_READ,                                        \
      "the card-information file could not be read: it is empty or shorter than it says")          \
    X(TESSERA_FAMILY_RANDOM_INFO, TESSERA_E_SELECT_CARD_INFO,                                      \
      "the card has no card-information file (file 1008): it is not issued yet")                   \
    X(TESSERA_FAMILY_RANDOM_INFO, TESSERA_E_NO_READER_LIBRARY, TESSERA_TEXT_NO_READER_LIBRARY_)    \
    X(TESSERA_FAMILY_RANDOM_INFO, TESSERA_E_ARG_RANGE, "no output buffer or no length given")      \
    /* PIN verification, unlock and change */                                                      \
    X(TESSERA_FAMILY_PIN, TESSERA_OK, "done")                                                      \
    X(TESSERA_FAMILY_PIN, TESSERA_E_APP_PIN_WARNING,                                               \
      "the card answered with a warning (status 6200) to the reset, the application-PIN "          \
      "check or the challenge")                                                                    \
    X(TESSERA_FAMILY_PIN, TESSERA_E_APP_PIN_FAILED, TESSERA_TEXT_APP_PIN_FAILED_)                  \
    X(TESSERA_FAMILY_PIN, TESSERA_E_PIN_WRONG,                                                     \
      "the card refused the PIN: it is wrong, and each wrong PIN uses up one of its three "        \
      "tries")                                                                                     \
    X(TESSERA_FAMILY_PIN, TESSERA_E_PIN_BLOCKED, TESSERA_TEXT_PIN_BLOCKED_)                        \
    X(TESSERA_FAMILY_PIN, TESSERA_E_CHALLENGE_FAILED, TESSERA_TEXT_CHALLENGE_)                     \
    X(TESSERA_FAMILY_PIN, TESSERA_E_PIN_CHANGE_FAILED,                                             \
      "the card refused the PIN change: the current PIN is wrong (one of its three tries is "      \
      "used up) or the card cannot take the new one")                                              \
    X(TESSERA_FAMILY_PIN, TESSERA_E_UNLOCK_FAILED,                                                 \
      "the card refused to unlock the PIN: the unlock code is wrong (one of its three tries "      \
      "is used up) or blocked")                                                                    \
    X(TESSERA_FAMILY_PIN, TESSERA_E_CARD_STATE_1, TESSERA_TEXT_CARD_STATE_(1))                     \
    X(TESSERA_FAMILY_PIN, TESSERA_E_CARD_STATE_2, TESSERA_TEXT_CARD_STATE_(2))                     \
    X(TESSERA_FAMILY_PIN, TESSERA_E_CARD_STATE_3, TESSERA_TEXT_CARD_STATE_(3))                     \
    X(TESSERA_FAMILY_PIN, TESSERA_E_CARD_STATE_4, TESSERA_TEXT_CARD_STATE_(4))                     \
    X(TESSERA_FAMILY_PIN, TESSERA_E_SM_ENCRYPT_FAILED, TESSERA_TEXT_SM_ENCRYPT_)                   \
    X(TESSERA_FAMILY_PIN, TESSERA_E_SM_MAC_FAILED, TESSERA_TEXT_SM_MAC_)                           \
    X(TESSERA_FAMILY_PIN, TESSERA_E_NO_READER_LIBRARY, TESSERA_TEXT_NO_READER_LIBRARY_)            \
    /* signing */                                                                                  \
    X(TESSERA_FAMILY_SIGN, TESSERA_OK, "signed")                                                   \
    X(TESSERA_FAMILY_SIGN, TESSERA_E_APP_PIN_WARNING, TESSERA_TEXT_APP_PIN_WARNING_)               \
    X(TESSERA_FAMILY_SIGN, TESSERA_E_APP_PIN_FAILED, TESSERA_TEXT_APP_PIN_FAILED_)                 \
    X(TESSERA_FAMILY_SIGN, TESSERA_E_PIN_BLOCKED, TESSERA_TEXT_PIN_BLOCKED_)                       \
    X(TESSERA_FAMILY_SIGN, TESSERA_E_SIGN_PIN_WRONG,                                               \
      "the card refused the PIN before signing: it is wrong, and each wrong PIN uses up one "      \
      "of its three tries")                                                                        \
    X(TESSERA_FAMILY_SIGN, TESSERA_E_HASH_FAILED, "there is nothing to sign: the data are empty")  \
    X(TESSERA_FAMILY_SIGN, TESSERA_E_REVERSE_FAILED,                                               \
      "the digest or the signature could not be passed on: a digest that is empty or longer "      \
      "than 200 bytes, or a signature that does not fit the room given")                           \
    X(TESSERA_FAMILY_SIGN, TESSERA_E_SIGN_COMMAND_FAILED,                                          \
      "the card refused to sign: it has no key pair yet, or the digest is not 20 bytes")           \
    X(TESSERA_FAMILY_SIGN, TESSERA_E_NO_READER_LIBRARY, TESSERA_TEXT_NO_READER_LIBRARY_)           \
    /* verification */                                                                             \
    X(TESSERA_FAMILY_VERIFY, TESSERA_OK, "the signature is valid")                                 \
    X(TESSERA_FAMILY_VERIFY, TESSERA_E_KEY_TOO_SHORT,                                              \
      "the public key is too short: this edition needs the 140-byte DER RSAPublicKey of a "        \
      "1024-bit key")                                                                              \
    X(TESSERA_FAMILY_VERIFY, TESSERA_E_ARG_FIRST, "no public key was given")                       \
    X(TESSERA_FAMILY_VERIFY, TESSERA_E_ARG_SECOND, "no data (or digest) were given to verify")     \
    X(TESSERA_FAMILY_VERIFY, TESSERA_E_ARG_RANGE,                                                  \
      "an input has the wrong length: no signature, a key or signature above 200 bytes, or a "     \
      "digest that is not 20 bytes")                                                               \
    X(TESSERA_FAMILY_VERIFY, TESSERA_E_HASH_FAILED, "the data could not be hashed")                \
    X(TESSERA_FAMILY_VERIFY, TESSERA_E_DIGEST_INFO_FAILED, "the DigestInfo could not be built")    \
    X(TESSERA_FAMILY_VERIFY, TESSERA_E_BLOCK_FAILED,                                               \
      "the expected signature block could not be built")                                           \
    X(TESSERA_FAMILY_VERIFY, TESSERA_E_SIGNATURE_MISMATCH,                                         \
      "the signature does not match: the signature, the key or the data differ from what was "     \
      "signed")                                                                                    \
    /* RSA encryption and decryption */                                                            \
    X(TESSERA_FAMILY_RSA, TESSERA_OK, "done")                                                      \
    X(TESSERA_FAMILY_RSA, TESSERA_E_APP_PIN_WARNING,                                               \
      "the card answered with a warning (status 6200) to the application-PIN check or the "        \
      "request for random padding")                                                                \
    X(TESSERA_FAMILY_RSA, TESSERA_E_APP_PIN_FAILED, TESSERA_TEXT_APP_PIN_FAILED_)                  \
    X(TESSERA_FAMILY_RSA, TESSERA_E_ARG_FIRST, "no public key (modulus) was given")                \
    X(TESSERA_FAMILY_RSA, TESSERA_E_ARG_SECOND, "there is nothing to encrypt: the data are empty") \
    X(TESSERA_FAMILY_RSA, TESSERA_E_NO_HANDLE, TESSERA_TEXT_NO_HANDLE_)                            \
    X(TESSERA_FAMILY_RSA, TESSERA_E_ARG_RANGE,                                                     \
      "a length is out of range: data above 117 bytes, a ciphertext that is not 128 bytes, "       \
      "less than 128 bytes of room, or a key the data do not fit under")                           \
    X(TESSERA_FAMILY_RSA, TESSERA_E_CHALLENGE_FAILED,                                              \
      "the card would not give random numbers for the padding")                                    \
    X(TESSERA_FAMILY_RSA, TESSERA_E_REVERSE_FAILED,                                                \
      "the card's answer to the decryption holds no plaintext: the ciphertext was not made "       \
      "for this card's key")                                                                       \
    X(TESSERA_FAMILY_RSA, TESSERA_E_DECRYPT_COMMAND_FAILED,                                        \
      "the card refused to decrypt: it has no key pair, or the ciphertext is not below its "       \
      "modulus")                                                                                   \
    X(TESSERA_FAMILY_RSA, TESSERA_E_NO_READER_LIBRARY, TESSERA_TEXT_NO_READER_LIBRARY_)            \
    /* PEM body (Base64) */                                                                        \
    X(TESSERA_FAMILY_PEM, TESSERA_OK, "done")                                                      \
    X(TESSERA_FAMILY_PEM, TESSERA_PEM_NO_INPUT, "there is no input: it is empty")                  \
    X(TESSERA_FAMILY_PEM, TESSERA_PEM_NO_ROOM, "the output does not fit the room given")           \
    X(TESSERA_FAMILY_PEM, TESSERA_PEM_BAD_INPUT,                                                   \
      "the text is too short to hold one Base64 group of four characters, or there is no "         \
      "output to write to")                                                                        \
    /* certificate and public key */                                                               \
    X(TESSERA_FAMILY_CERT_READ, TESSERA_OK, "done")                                                \
    X(TESSERA_FAMILY_CERT_READ, TESSERA_E_APP_PIN_WARNING, TESSERA_TEXT_APP_PIN_WARNING_)          \
    X(TESSERA_FAMILY_CERT_READ, TESSERA_E_APP_PIN_FAILED, TESSERA_TEXT_APP_PIN_FAILED_)            \
    X(TESSERA_FAMILY_CERT_READ, TESSERA_E_NO_PUBLIC_KEY,                                           \
      "the certificate holds no 1024-bit RSA public key in the form this library reads")           \
    X(TESSERA_FAMILY_CERT_READ, TESSERA_E_SELECT_CERT,                                             \
      "the card has no certificate file (file 1007): it is not issued yet")                        \
    X(TESSERA_FAMILY_CERT_READ, TESSERA_E_READ_CERT,                                               \
      "the certificate file could not be read to its end, or holds more than 2048 bytes")          \
    X(TESSERA_FAMILY_CERT_READ, TESSERA_E_NO_READER_LIBRARY, TESSERA_TEXT_NO_READER_LIBRARY_)      \
    X(TESSERA_FAMILY_CERT_READ, TESSERA_BASE_E_ARGUMENT, TESSERA_TEXT_BASE_ARGUMENT_)              \
    X(TESSERA_FAMILY_CERT_READ, TESSERA_BASE_E_CERTIFICATE, TESSERA_TEXT_BASE_CERTIFICATE_)        \
    X(TESSERA_FAMILY_CERT_READ, TESSERA_BASE_E_NO_ROOM,                                            \
      "the public key is longer than the room for it")                                             \
    X(TESSERA_FAMILY_CERT_READ, TESSERA_BASE_E_NOT_RSA,                                            \
      "the certificate's public key is not an RSA key")                                            \
    X(TESSERA_FAMILY_CERT_READ, TESSERA_BASE_E_INTERNAL, TESSERA_TEXT_BASE_INTERNAL_)              \
    /* certificate fields */                                                                       \
    X(TESSERA_FAMILY_CERT_INFO, TESSERA_OK, "done")                                                \
    X(TESSERA_FAMILY_CERT_INFO, TESSERA_BASE_E_ARGUMENT, TESSERA_TEXT_BASE_ARGUMENT_)              \
    X(TESSERA_FAMILY_CERT_INFO, TESSERA_BASE_E_CERTIFICATE, TESSERA_TEXT_BASE_CERTIFICATE_)        \
    X(TESSERA_FAMILY_CERT_INFO, TESSERA_BASE_E_ITEM, "the base library has no such field")         \
    X(TESSERA_FAMILY_CERT_INFO, TESSERA_BASE_E_NO_VALUE,                                           \
      "the certificate does not have this field (no common name, say)")                            \
    X(TESSERA_FAMILY_CERT_INFO, TESSERA_BASE_E_NO_ROOM,                                            \
      "the field's value is longer than the 256 bytes of room for it")                             \
    X(TESSERA_FAMILY_CERT_INFO, TESSERA_BASE_E_INTERNAL, TESSERA_TEXT_BASE_INTERNAL_)              \
    /* certificate check against the CA */                                                         \
    X(TESSERA_FAMILY_CERT_CHECK, TESSERA_CERT_VALID,                                               \
      "the certificate is valid: the CA signed it and the time lies within its validity "          \
      "period")                                                                                    \
    X(TESSERA_FAMILY_CERT_CHECK, TESSERA_CERT_BAD_SIGNATURE,                                       \
      "the certificate was not signed by this CA, or it has been changed since")                   \
    X(TESSERA_FAMILY_CERT_CHECK, TESSERA_CERT_NOT_YET_VALID,                                       \
      "the certificate is not valid yet at that time")                                             \
    X(TESSERA_FAMILY_CERT_CHECK, TESSERA_CERT_EXPIRED, "the certificate has expired at that time") \
    X(TESSERA_FAMILY_CERT_CHECK, TESSERA_CERT_UNUSABLE,                                            \
      "the certificate or the CA certificate cannot be used: the CA's 1024-bit key, the "          \
      "certificate's parts or its validity dates could not be read (is casign.cer DER?)")          \
    X(TESSERA_FAMILY_CERT_CHECK, TESSERA_E_NO_CA_FILE,                                             \
      "the CA certificate casign.cer is not in the system directory")                              \
    /* card issuing */                                                                             \
    X(TESSERA_FAMILY_ISSUE, TESSERA_OK, "done")                                                    \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_RESET_WARNING,                                               \
      "the card answered a reset or a challenge with a warning (status 6200)")                     \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_NO_HANDLE,                                                   \
      "the issuer code is blocked after three wrong tries and the card can no longer be "          \
      "re-issued (or no reader is open)")                                                          \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CHALLENGE_FAILED, TESSERA_TEXT_CHALLENGE_)                   \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_EXTERNAL_AUTH_FAILED,                                        \
      "the card refused the library's authentication: personalising needs the preparation "        \
      "(InitCard1) of this same card in this same process")                                        \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_REISSUE_REFUSED,                                             \
      "the card refused the issuer code: it is wrong, and each wrong code uses up one of its "     \
      "three tries")                                                                               \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_SELECT_MF, "the card's master file could not be selected")   \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_ISSUER_CODE,                                                 \
      "the issuer code does not suit the card: a blank card takes none, an issued card needs "     \
      "exactly 8 characters")                                                                      \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CREATE_MF, "the card refused to create its master file")     \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CREATE_1001, "the card refused to create file 1001")         \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CREATE_1002, "the card refused to create file 1002")         \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CREATE_1003, "the card refused to create file 1003")         \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CREATE_1004, "the card refused to create file 1004")         \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CREATE_1005, "the card refused to create file 1005")         \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CREATE_1006, "the card refused to create file 1006")         \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CREATE_1007,                                                 \
      "the card refused to create file 1007 (the certificate file)")                               \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CREATE_1008,                                                 \
      "the card refused to create file 1008 (the card-information file)")                          \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_INSTALL_AUTH_KEY,                                            \
      "the card refused to install its authentication key")                                        \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_INSTALL_PIN,                                                 \
      "the card refused to install the application PIN or the default user PIN")                   \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_INSTALL_UNLOCK_03,                                           \
      "the card refused to install the unlock code (key 03)")                                      \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_INSTALL_UNLOCK_04,                                           \
      "the card refused to install the copy of the unlock code (key 04)")                          \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_KEY_PAIR, "the card failed to generate its key pair")        \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_PUBLIC_KEY_READ,                                             \
      "the card's new public key could not be read")                                               \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_ISSUING_STATE,                                               \
      "the card did not tell its issuing state: it may not be a card this library can issue")      \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_TERMINATED, "the card is terminated and cannot be issued")   \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_FORMAT,                                                      \
      "the card refused to be formatted: an issued card must first accept its issuer code")        \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_SELECT_CERT,                                                 \
      "the certificate file (1007) could not be selected: the card is not prepared")               \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_SELECT_1006, "file 1006 could not be selected")              \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_SELECT_1002, "file 1002 could not be selected")              \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_SELECT_1005, "file 1005 could not be selected")              \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_SELECT_1004, "file 1004 could not be selected")              \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_SELECT_CARD_INFO,                                            \
      "the card-information file (1008) could not be selected")                                    \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CLOSE_ISSUING, "the card refused to close its issuing")      \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_WRITE_CHUNK,                                                 \
      "the card refused a write into one of its files: the data may not fit the file")             \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_WRITE_KEY_05, "the card refused to install key 05")          \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CARD_STATE_1, TESSERA_TEXT_CARD_STATE_(1))                   \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CARD_STATE_2, TESSERA_TEXT_CARD_STATE_(2))                   \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CARD_STATE_3, TESSERA_TEXT_CARD_STATE_(3))                   \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CARD_STATE_4, TESSERA_TEXT_CARD_STATE_(4))                   \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_SM_ENCRYPT_FAILED, TESSERA_TEXT_SM_ENCRYPT_)                 \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_SM_MAC_FAILED, TESSERA_TEXT_SM_MAC_)                         \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_WRITE_KEY_08, "the card refused to install key 08")          \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_WRITE_KEY_09,                                                \
      "the card refused to install key 09 or the PIN-change key (06)")                             \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CARD_KEYS,                                                   \
      "the card refused its configuration or its issuing key: it may have been issued by "         \
      "someone else")                                                                              \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_ARG_RANGE,                                                   \
      "no buffer or no length for the public key, or no issuer code")                              \
    X(TESSERA_FAMILY_ISSUE, TESSERA_E_CARD_STATE_AT_ISSUE,                                         \
      "a reset during issuing failed: the card reports a card state, or refused the reset")        \
    X(TESSERA_FAMILY_ISSUE, TESSERA_BASE_E_ARGUMENT, TESSERA_TEXT_BASE_ARGUMENT_)                  \
    X(TESSERA_FAMILY_ISSUE, TESSERA_BASE_E_CERTIFICATE,                                            \
      "the signing certificate is not a well-formed DER certificate")                              \
    X(TESSERA_FAMILY_ISSUE, TESSERA_BASE_E_NO_VALUE,                                               \
      "the signing certificate has no common name, which the card-information file needs")         \
    X(TESSERA_FAMILY_ISSUE, TESSERA_BASE_E_NO_ROOM,                                                \
      "the signing certificate's common name is longer than 255 bytes")                            \
    X(TESSERA_FAMILY_ISSUE, TESSERA_BASE_E_INTERNAL, TESSERA_TEXT_BASE_INTERNAL_)

/* ---- Lookups -------------------------------------------------------------------------------- */

/* C89 has no inline: there the lookups are plain static functions, inline under the spelling the
 * compiler takes in its C89 mode (GCC and Clang __inline__, MSVC __inline), so that a program
 * that uses none of them gets no warning about unused functions.  Define TESSERA_RESULTS_INLINE
 * before including this header to choose the spelling. */
#ifndef TESSERA_RESULTS_INLINE
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define TESSERA_RESULTS_INLINE inline
#elif defined(__GNUC__) || defined(__clang__)
/* GCC and Clang accept __inline__ in every language mode, including strict C89, where the plain
   word inline is not a keyword. */
#define TESSERA_RESULTS_INLINE __inline__
#elif defined(_MSC_VER)
/* MSVC's C compiler accepts __inline in C89 mode. On any other compiler the spelling stays empty,
   which leaves plain static functions that may draw warnings when they are unused. */
#define TESSERA_RESULTS_INLINE __inline
#else
#define TESSERA_RESULTS_INLINE
#endif
#endif

/* The families whose functions pass a refused reset's status word on as their result. */
static TESSERA_RESULTS_INLINE int Tessera_ResultFamilyPassesStatusWords(int32_t family) {
    /* Only these three families take a refused reset's status word as a result. For another
       family, such as SIGN, a code in that range finds no sentence and Tessera_ResultText gives
       its fallback. */
    return family == TESSERA_FAMILY_SESSION || family == TESSERA_FAMILY_PIN ||
           family == TESSERA_FAMILY_ISSUE;
}

/* The sentence for a code of a family, or a null pointer when the family has no such code. */
static TESSERA_RESULTS_INLINE const char* Tessera_ResultFind(int32_t family, int32_t code) {
/* For each table entry this expands to an if statement that returns the sentence when both the
   family and the code match. The whole table therefore becomes a chain of tests run in table
   order, a linear search that stops at the first match. The parameters are parenthesised so that
   an expression passed as f or c compares as a whole. The macro is defined inside the function
   body and undefined right after use, so its name never reaches the code that includes this
   header. */
#define TESSERA_RESULT_CASE_(f, c, text) \
    if (family == (f) && code == (c)) {  \
        return text;                     \
    }
    /* A family outside 1 to 11 matches no entry, fails the status-word test below and ends with
       null. A listed code returns before the range test, but no listed code lies inside that range
       anyway. */
    TESSERA_RESULT_TABLE(TESSERA_RESULT_CASE_)
#undef TESSERA_RESULT_CASE_
    if (Tessera_ResultFamilyPassesStatusWords(family) && code >= TESSERA_STATUS_WORD_FIRST &&
        code <= TESSERA_STATUS_WORD_LAST) {
        /* An example: Tessera_Reset1 refused with 6983 returns 27011. PIN lists no 27011, but the
           family passes status words on and the code lies inside the range, so this sentence is
           returned. The caller still prints the decimal code, which can be turned back into
           hexadecimal 6983. */
        return "the card refused the reset; the code is the card's status word (as a decimal "
               "number)";
    }
    /* A plain 0 is used, which is a null pointer constant in C89 and C++ alike without including a
       header for NULL. Callers can tell an unlisted code from a listed one by testing for it. */
    return 0;
}

/* Always a sentence: the table's, or a plain one for a code the family does not list. */
static TESSERA_RESULTS_INLINE const char* Tessera_ResultText(int32_t family, int32_t code) {
    /* An example: Tessera_ResultText(TESSERA_FAMILY_SIGN, 3). SIGN lists no 3, because a wrong PIN
       before signing is 90, and it does not take status words, so this lookup gives null. */
    const char* text = Tessera_ResultFind(family, code);
    /* The fallback sentence means this function never returns null, so its result can go straight
       into printf with %s. Callers that need to know whether a code is listed should use
       Tessera_ResultFind instead. */
    return text != 0 ? text : "a result code that this family of functions does not list";
}

/* A short name of the family: "session", "random-info", "pin", "sign", "verify", "rsa", "pem",
 * "cert-read", "cert-info", "cert-check", "issue"; "unknown" for anything else. */
static TESSERA_RESULTS_INLINE const char* Tessera_ResultFamilyName(int32_t family) {
    /* This switch must be kept in step with the families enum: every family needs a case here, in
       addition to its table entries, or it will be named "unknown". */
    switch (family) {
        case TESSERA_FAMILY_SESSION:
            return "session";
        case TESSERA_FAMILY_RANDOM_INFO:
            return "random-info";
        case TESSERA_FAMILY_PIN:
            return "pin";
        case TESSERA_FAMILY_SIGN:
            return "sign";
        case TESSERA_FAMILY_VERIFY:
            return "verify";
        case TESSERA_FAMILY_RSA:
            return "rsa";
        case TESSERA_FAMILY_PEM:
            return "pem";
        case TESSERA_FAMILY_CERT_READ:
            return "cert-read";
        case TESSERA_FAMILY_CERT_INFO:
            return "cert-info";
        case TESSERA_FAMILY_CERT_CHECK:
            return "cert-check";
        case TESSERA_FAMILY_ISSUE:
            return "issue";
        default:
            /* Reached for 0, for negative values and for anything above TESSERA_FAMILY_COUNT. */
            return "unknown";
    }
}

#ifdef __cplusplus
}
#endif

#endif
