// Where the card's random bytes come from: the operating system, or a fixed seed for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tessera::card {

class RandomSource {
  public:
    virtual ~RandomSource() = default;
    virtual void Fill(std::span<uint8_t> out) = 0;
};

// Strong random bytes from libgcrypt, which draws on the operating system's source.
std::unique_ptr<RandomSource> MakeSystemRandom();

// A reproducible stream: SHA-256 of the seed text and a block counter.  Two sources with the
// same seed give the same bytes, so a test run can be replayed exactly.  Never for real cards.
std::unique_ptr<RandomSource> MakeSeededRandom(std::string_view seed);

// The seeded stream when TESSERA_CARD_SEED is set (non-empty), else the system source.
std::unique_ptr<RandomSource> MakeRandomFromEnvironment();

}  // namespace tessera::card
