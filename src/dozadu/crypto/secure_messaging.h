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

namespace tessera {

inline constexpr std::uint32_t kDesBlock = 8;
// The largest plain data field a wrapped command carries; larger ones are refused (650).
inline constexpr std::uint32_t kMaxSecureData = 128;

// The calling thread's key references (copies of the card keys they refer to).
void SetChallengeKey(const std::uint8_t key[8]);
void SetExternalAuthKey(const std::uint8_t key[8]);
// Forgets both, so that no card key outlives the operation that set it.
void ClearSecureKeys();

// GET CHALLENGE (Le 8) and the session key for the next wrapped command.  0, 1 (6200), 50.
[[nodiscard]] std::int32_t GetSessionKey(std::int32_t handle, std::uint8_t session_key[8]);

// 0, or 10 when the output would exceed *capacity (capacity in, encrypted length out).
[[nodiscard]] std::int32_t EncryptCommandData(const std::uint8_t* data, std::uint32_t length,
                                              std::uint8_t* out, std::uint32_t* capacity,
                                              const std::uint8_t session_key[8]);

// Always 0.
[[nodiscard]] std::int32_t ComputeCommandMac(const std::uint8_t* data, std::uint32_t length,
                                             std::uint8_t mac[4],
                                             const std::uint8_t session_key[8]);

// Wraps a built command (header and plain data) in place.  0, 650, 660.
[[nodiscard]] std::int32_t WrapSecureCommand(Command* command, const std::uint8_t session_key[8]);

// The complete secure exchange of one built command: challenge, wrap, send.  Returns 0 with
// the card's status word in *status, or the failure of a step before sending (1, 50, 650, 660).
[[nodiscard]] std::int32_t SendSecureCommand(std::int32_t handle, Command* command,
                                             StatusWord* status);

// Token edition's secure counterpart of SendTemplate: the card's status word for the wrapped
// command, or 1, 50, 650, 660 from the steps before it.
[[nodiscard]] StatusWord SendSecureTemplate(std::int32_t handle, const char* command_template,
                                            const std::uint8_t* data, std::uint32_t length);

// Issuing edition: proves knowledge of the external-authentication key.  0, 50, 70.
[[nodiscard]] std::int32_t ExternalAuthenticate(std::int32_t handle);

// The master keys, assembled at run time inside the operation that needs them; they are kept
// in no table or string of the library.  Callers wipe them after use.
enum class MasterKey { kIssuing, kAuthentication, kPinChange };
void AssembleMasterKey(MasterKey which, std::uint8_t out[8]);
// card key = DES_master(card block)
void DeriveCardKey(MasterKey which, const std::uint8_t card_block[8], std::uint8_t out[8]);

}  // namespace tessera
