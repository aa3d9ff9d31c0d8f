// Secure messaging: per-command session keys, encrypted data fields and command MACs, and the
// issuing edition's external authentication.
//
// A wrapped command:
//
//   CLA INS P1 P2 | Lc' | E_s(n | data | 80 00 .. 00) | MAC (4)
//                    |     '-- DES-ECB under the session key s; padding only when n+1 is not
//                    |         a multiple of 8
//                    '-- encrypted length + 4
//
//   MAC = first 4 bytes of the single-DES CBC-MAC (IV zero, 80 00.. padding, always at least
//         the 80) over the 5 header bytes with Lc' and the encrypted data.
//   s   = DES_k(challenge), k the current challenge-encryption key, the challenge drawn with
//         GET CHALLENGE right before the command.  One session key serves one command.
#pragma once

#include <cstdint>

#include "session/apdu.h"
#include "session/result.h"

namespace tessera {

inline constexpr std::uint32_t kDesBlock = 8;
// The largest plain data field a wrapped command carries; larger ones are refused.
inline constexpr std::uint32_t kMaxSecureData = 128;

// The calling thread's key references (copies of the card keys they refer to).
void SetChallengeKey(const std::uint8_t key[8]);
void SetExternalAuthKey(const std::uint8_t key[8]);
// Forgets both, so that no card key outlives the operation that set it.
void ClearSecureKeys();

// GET CHALLENGE (Le 8) and the session key for the next wrapped command: kOk, kWarning (6200),
// kChallengeFailed.
[[nodiscard]] Result GetSessionKey(std::int32_t handle, std::uint8_t session_key[8]);

// The most a wrapped data field can take once encrypted: the length byte, 255 data bytes and
// the padding, in whole blocks.
inline constexpr std::uint32_t kMaxEncryptedData = 256;

// Encrypts n = length & 0xFF, the first n data bytes and the padding into `out` (room
// kMaxEncryptedData); returns the encrypted length, a multiple of 8.
[[nodiscard]] std::uint32_t EncryptCommandData(const std::uint8_t* data, std::uint32_t length,
                                               std::uint8_t* out,
                                               const std::uint8_t session_key[8]);

// The 4-byte MAC over `length` bytes.
void ComputeCommandMac(const std::uint8_t* data, std::uint32_t length, std::uint8_t mac[4],
                       const std::uint8_t session_key[8]);

// Wraps a built command (header and plain data) in place: kOk, or kSecureEncryptFailed for a
// data field above kMaxSecureData (the command is left as it was).
[[nodiscard]] Result WrapSecureCommand(Command* command, const std::uint8_t session_key[8]);

// The one secure exchange of a built command: challenge, wrap, send.  kOk with the card's
// status word in *status, or the failure of a step before sending (kWarning, kChallengeFailed,
// kSecureEncryptFailed).
[[nodiscard]] Result TransmitSecure(std::int32_t handle, Command* command, StatusWord* status);

// A constant command with `length` bytes of `data` in its slot (none when `data` is null),
// through TransmitSecure; kSecureEncryptFailed when the data do not fit the command buffer.
[[nodiscard]] Result ExchangeSecure(std::int32_t handle, const CardCommand& constant,
                                    const std::uint8_t* data, std::uint32_t length,
                                    StatusWord* status);

// Issuing edition: proves knowledge of the external-authentication key: kOk, kChallengeFailed,
// kExternalAuthFailed.
[[nodiscard]] Result ExternalAuthenticate(std::int32_t handle);

// The master keys, assembled at run time inside the operation that needs them; they are kept
// in no table or string of the library.  Callers wipe them after use.
enum class MasterKey { kIssuing, kAuthentication, kPinChange };
void AssembleMasterKey(MasterKey which, std::uint8_t out[8]);
// card key = DES_master(card block)
void DeriveCardKey(MasterKey which, const std::uint8_t card_block[8], std::uint8_t out[8]);

}  // namespace tessera
