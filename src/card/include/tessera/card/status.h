// Status words the virtual card answers (ISO/IEC 7816-4 meanings).
#pragma once

#include <cstdint>

namespace tessera::card::sw {

inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kAuthenticationFailed = 0x6300;     // wrong external-auth cryptogram
inline constexpr uint16_t kWrongSecretBase = 0x63C0;          // 63Cx, x = tries left
inline constexpr uint16_t kMemoryFailure = 0x6581;            // the card file could not be saved
inline constexpr uint16_t kWrongLength = 0x6700;              // Lc/Le or command length
inline constexpr uint16_t kSecurityNotSatisfied = 0x6982;     // access rule not met
inline constexpr uint16_t kBlocked = 0x6983;                  // PIN, unlock or issuer code blocked
inline constexpr uint16_t kConditionsNotSatisfied = 0x6985;   // life cycle, no fresh challenge
inline constexpr uint16_t kNoCurrentFile = 0x6986;            // READ/UPDATE without a selected EF
inline constexpr uint16_t kSecureMessagingRequired = 0x6987;  // plain form of a secure-only command
inline constexpr uint16_t kSecureMessagingWrong = 0x6988;     // MAC or padding wrong
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kFileNotFound = 0x6A82;
inline constexpr uint16_t kNotEnoughMemory = 0x6A84;
inline constexpr uint16_t kWrongP1P2 = 0x6A86;
inline constexpr uint16_t kDataNotFound = 0x6A88;  // PIN, key or key pair missing
inline constexpr uint16_t kFileExists = 0x6A89;
inline constexpr uint16_t kOffsetOutsideFile = 0x6B00;
inline constexpr uint16_t kWrongLeBase = 0x6C00;  // 6Cxx, xx = exact length available
inline constexpr uint16_t kInsNotSupported = 0x6D00;
inline constexpr uint16_t kClaNotSupported = 0x6E00;
inline constexpr uint16_t kNoPreciseDiagnosis = 0x6F00;

}  // namespace tessera::card::sw
