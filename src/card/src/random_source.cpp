/*
 * Supplies two kinds of RandomSource: one backed by libgcrypt's strong generator, and one that
 * repeats a fixed byte stream for a seed. The seeded stream is a series of 32-byte blocks, each
 * the SHA-256 of the seed followed by a big-endian 64-bit counter. Fill calls take bytes from that
 * stream in order, so a seed gives the same bytes however the reads are split.
 * MakeRandomFromEnvironment uses the seeded source only when TESSERA_CARD_SEED is set and
 * non-empty.
 */
#include "tessera/card/random_source.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <vector>

#include "tessera/card/crypto.h"
#include "tessera/card/platform.h"

namespace tessera::card {
namespace {

class SystemRandom final : public RandomSource {
  public:
    // libgcrypt is initialised here, before the first gcry_randomize call.
    SystemRandom() { crypto::EnsureInitialised(); }
    void Fill(std::span<uint8_t> out) override {
        gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
    }
};

class SeededRandom final : public RandomSource {
  public:
    explicit SeededRandom(std::string_view seed) : seed_(seed.begin(), seed.end()) {}

    void Fill(std::span<uint8_t> out) override {
        for (uint8_t& byte : out) {
            if (used_ == block_.size()) {
                Refill();
            }
            byte = block_[used_++];
        }
    }

  private:
    void Refill() {
        std::vector<uint8_t> input(seed_);
        // Puts the counter after the seed, most significant byte first: counter 1 appends 00 00 00
        // 00 00 00 00 01.
        for (int shift = 56; shift >= 0; shift -= 8) {
            input.push_back(static_cast<uint8_t>(counter_ >> shift));
        }
        ++counter_;
        block_ = crypto::Sha256(input);
        used_ = 0;
    }

    std::vector<uint8_t> seed_;
    uint64_t counter_ = 0;
    std::array<uint8_t, 32> block_{};
    // Starts at the block size so that the first byte asked for triggers a Refill with counter 0.
    // An empty span refills nothing.
    size_t used_ = block_.size();
};

}  // namespace

std::unique_ptr<RandomSource> MakeSystemRandom() {
    return std::make_unique<SystemRandom>();
}

std::unique_ptr<RandomSource> MakeSeededRandom(std::string_view seed) {
    return std::make_unique<SeededRandom>(seed);
}

std::unique_ptr<RandomSource> MakeRandomFromEnvironment() {
    const auto seed = platform::GetEnvironment("TESSERA_CARD_SEED");
    // An empty value counts as unset, so the system source is used.
    if (seed && !seed->empty()) {
        return MakeSeededRandom(*seed);
    }
    return MakeSystemRandom();
}

}  // namespace tessera::card
