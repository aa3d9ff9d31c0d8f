// The application-PIN guard that precedes PIN, signing, decryption and certificate reads.
#pragma once

#include <cstdint>

namespace tessera {

inline constexpr std::int32_t kAppPinFailed = 590;

// Presents the fixed application PIN.  0 verified, 1 the card answered 6200, 590 any other
// refusal.
[[nodiscard]] std::int32_t VerifyAppPin(std::int32_t handle);

// How every caller turns VerifyAppPin's outcome into its own result: 0 goes on, 1 stays 1,
// 590 becomes 2.
inline std::int32_t AppPinResult(std::int32_t verify_result) {
    return verify_result == kAppPinFailed ? 2 : verify_result;
}

}  // namespace tessera
