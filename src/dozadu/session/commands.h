// Every card command the library sends, as constant data built at compile time.  A command
// that carries data names its fixed leading bytes in hex and the size of the slot its caller
// fills; Lc counts both.  Offsets, chunk sizes and the exact length a card asks for are set by
// name on the Command being sent (Command::SetP1P2, Command::SetP3).
#pragma once

#include "session/apdu.h"

namespace tessera::commands {

// Files of the card's application.
inline constexpr CardCommand kSelectMasterFile = Carrying(0x00, 0xA4, 0x00, 0x00, 0);
inline constexpr CardCommand kSelect1002 = Carrying(0x00, 0xA4, 0x00, 0x00, "1002");
inline constexpr CardCommand kSelect1004 = Carrying(0x00, 0xA4, 0x00, 0x00, "1004");
inline constexpr CardCommand kSelect1005 = Carrying(0x00, 0xA4, 0x00, 0x00, "1005");
inline constexpr CardCommand kSelect1006 = Carrying(0x00, 0xA4, 0x00, 0x00, "1006");
inline constexpr CardCommand kSelectCertificate = Carrying(0x00, 0xA4, 0x00, 0x00, "1007");
inline constexpr CardCommand kSelectCardInfo = Carrying(0x00, 0xA4, 0x00, 0x00, "1008");

// READ BINARY: the certificate in 128-byte steps (offset in P1 P2, Le lowered to what the card
// says is left), the card-information record's length byte, then the record from offset 1.
inline constexpr CardCommand kReadBinary128 = Expecting(0x00, 0xB0, 0x00, 0x00, 0x80);
inline constexpr CardCommand kReadLengthByte = Expecting(0x00, 0xB0, 0x00, 0x00, 0x01);
inline constexpr CardCommand kReadCardInfo = Expecting(0x00, 0xB0, 0x00, 0x01, 0x00);

// UPDATE BINARY in chunks of up to 128 bytes: offset in P1 P2, Lc the chunk's size.  CLA 04
// is the form that secure messaging wraps.
inline constexpr CardCommand kUpdatePlain = Carrying(0x00, 0xD6, 0x00, 0x00, 128);
inline constexpr CardCommand kUpdateSecure = Carrying(0x04, 0xD6, 0x00, 0x00, 128);

// Random bytes: 10 for callers, 8 for a secure-messaging challenge.
inline constexpr CardCommand kGetChallenge10 = Expecting(0x00, 0x84, 0x00, 0x00, 0x0A);
inline constexpr CardCommand kGetChallenge8 = Expecting(0x00, 0x84, 0x00, 0x00, 0x08);
// The challenge encrypted under the external-authentication key.
inline constexpr CardCommand kExternalAuthenticate = Carrying(0x00, 0x82, 0x00, 0x00, 8);

// VERIFY of the application PIN, "59173046" as 8 ASCII digits, and of the user PIN (8 bytes).
inline constexpr CardCommand kVerifyAppPin = Carrying(0x00, 0x20, 0x00, 0x8A, "3539313733303436");
inline constexpr CardCommand kVerifyUserPin = Carrying(0x00, 0x20, 0x00, 0x82, 8);
// RESET RETRY COUNTER: unlock code and new PIN.
inline constexpr CardCommand kUnlockPin = Carrying(0x80, 0x2C, 0x82, 0x83, 16);
// CHANGE REFERENCE DATA, wrapped: current and new PIN.
inline constexpr CardCommand kChangePin = Carrying(0x84, 0x5E, 0x01, 0x82, 16);

// The card's RSA private-key operation on a 20-byte digest (Lc stays 20 whatever the caller's
// digest), and its RSA decryption of one 128-byte block, both in card byte order.
inline constexpr CardCommand kSignDigest = Carrying(0x80, 0xF2, 0x83, 0x00, 20);
inline constexpr CardCommand kDecrypt = Carrying(0x80, 0xF8, 0x84, 0x00, 128);

// Card issuing.
inline constexpr CardCommand kIssuingState = Expecting(0xBF, 0xC8, 0x00, 0x00, 0x09);
inline constexpr CardCommand kFormat = Carrying(0x00, 0x05, 0x80, 0x50, "00B000");
// Opens an issued card with the 8 issuer-code characters, wrapped.
inline constexpr CardCommand kReissue = Carrying(0x04, 0x04, 0x00, 0x84, 8);
inline constexpr CardCommand kCardConfiguration = Carrying(0x00, 0xCA, 0x80, 0xF0, "A000");
// The issuing card key and 0x0F, plain.
inline constexpr CardCommand kInstallIssuingKey = Carrying(0x00, 0xCA, 0x80, 0x40, 9);
// The authentication card key, plain.
inline constexpr CardCommand kInstallAuthKey = Carrying(0x80, 0xD4, 0x01, 0x00, 8);
inline constexpr CardCommand kGenerateKeyPair = NoBody(0x80, 0xD0, 0x62, 0x63);
inline constexpr CardCommand kReadPublicKey = Expecting(0x80, 0xD8, 0x62, 0x00, 0x84);
inline constexpr CardCommand kCloseIssuing = NoBody(0x00, 0x03, 0x00, 0x00);

// CREATE FILE (P2 the file's number): file id, type, size (big-endian), then attribute bytes
// the card defines.
inline constexpr CardCommand kCreateMasterFile =
    Carrying(0x80, 0xE0, 0x00, 0x00, "3F003840000000A04002A020040F010005AABBCCDDFF");
inline constexpr CardCommand kCreate1001 =
    Carrying(0x80, 0xE0, 0x00, 0x06, "1001150100000030301111212100200800");
inline constexpr CardCommand kCreate1002 =
    Carrying(0x80, 0xE0, 0x00, 0x09, "10020A0120000001012121222200002222");
inline constexpr CardCommand kCreate1003 =
    Carrying(0x80, 0xE0, 0x00, 0x0A, "10030B0160000001012121212100002222");
inline constexpr CardCommand kCreate1004 =
    Carrying(0x80, 0xE0, 0x00, 0x08, "1004090160000001012121212100002222");
inline constexpr CardCommand kCreate1005 =
    Carrying(0x80, 0xE0, 0x00, 0x07, "1005080120000001012121222200002222");
inline constexpr CardCommand kCreate1006 =
    Carrying(0x80, 0xE0, 0x00, 0x02, "100601080000000101212122220000");
inline constexpr CardCommand kCreate1007 =
    Carrying(0x80, 0xE0, 0x00, 0x02, "100701080000000101212111110000");
inline constexpr CardCommand kCreate1008 =
    Carrying(0x80, 0xE0, 0x00, 0x02, "100801040000000101212100000000");

// WRITE KEY, wrapped: key type, key id, 7 attribute bytes, the 8-byte value (fixed here, or
// the caller's slot).
inline constexpr CardCommand kWriteKey05 =
    Carrying(0x84, 0xD4, 0x00, 0x01, "0205010100000000004C2A9E0B7D13F568");
inline constexpr CardCommand kWriteKey08 =
    Carrying(0x84, 0xD4, 0x00, 0x01, "0A08010100000000004C2A9E0B7D13F568");
inline constexpr CardCommand kWriteKey09 =
    Carrying(0x84, 0xD4, 0x00, 0x01, "0B09010100000000004C2A9E0B7D13F568");
inline constexpr CardCommand kWritePinChangeKey =
    Carrying(0x84, 0xD4, 0x00, 0x01, "010601010000000000", 8);
// The application PIN "59173046" and the default user PIN "64972053".
inline constexpr CardCommand kWriteAppPin =
    Carrying(0x84, 0xD4, 0x00, 0x01, "030A000000000303113539313733303436");
inline constexpr CardCommand kWriteUserPin =
    Carrying(0x84, 0xD4, 0x00, 0x01, "0302000011110303223634393732303533");
// The unlock code, as keys 03 and 04.
inline constexpr CardCommand kWriteUnlock03 =
    Carrying(0x84, 0xD4, 0x00, 0x01, "040300001111030322", 8);
inline constexpr CardCommand kWriteUnlock04 =
    Carrying(0x84, 0xD4, 0x00, 0x01, "080400001111030322", 8);

}  // namespace tessera::commands
