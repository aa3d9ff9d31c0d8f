// Reader sessions and the card block.
#pragma once

#include <cstdint>

namespace tessera {

inline constexpr std::uint32_t kCardBlockSize = 8;

// The 8 reset-data bytes (indices 4 to 11) kept by the calling thread's last successful
// Tessera_Reset1; zero before it.  The secure-messaging card keys are derived from it.
const std::uint8_t* CardBlock();

// Clamps a port number to 1..4 and writes "COMn".
void PortName(std::uint32_t port, char (&name)[8]);

}  // namespace tessera
