// SHA-1 on a chosen compression path, for tests and benchmarks that run both paths whatever the
// library picks on this CPU.  The library itself always runs the path CPUID allows.
#pragma once

#include "sign/sha1.h"

namespace tessera::testing {

enum class Sha1Path { kPortable, kShaNi };

// True when this CPU can run the SHA-NI path.
[[nodiscard]] bool Sha1ShaNiAvailable();
// The path Sha1Init chooses on this CPU.
[[nodiscard]] Sha1Path Sha1ChosenPath();
// Sha1Init, then the given path (kShaNi only where available, else the portable one).
void Sha1InitOnPath(Sha1Context* context, Sha1Path path);
// The one-shot digest of `length` bytes on the given path.
void Sha1OnPath(Sha1Path path, const std::uint8_t* data, std::uint32_t length,
                std::uint8_t digest[20]);

}  // namespace tessera::testing
