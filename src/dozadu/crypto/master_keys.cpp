// The master keys behind every card key.  None of them is stored as a table or string: each
// is computed byte by byte at run time from a seed through a small generator whose state the
// compiler must treat as volatile, so the eight key bytes never stand together in the binary,
// not even as an immediate operand.  The derived keys must match the keys the deployment's
// cards were issued with; changing a seed or a step changes every card key.
#include <cstring>

#include "crypto/des.h"
#include "crypto/secure_messaging.h"

namespace tessera {
namespace {

// Seeds and multipliers of the generator, one pair per master key.  Neither is key material.
struct Recipe {
    std::uint32_t seed;
    std::uint32_t step;
};

Recipe RecipeFor(MasterKey which) {
    switch (which) {
        case MasterKey::kIssuing:
            return {0x6A09E667u, 0x9E3779B9u};
        case MasterKey::kAuthentication:
            return {0xBB67AE85u, 0x7F4A7C15u};
        case MasterKey::kPinChange:
            return {0x3C6EF372u, 0x85EBCA6Bu};
    }
    return {0, 0};
}

}  // namespace

void AssembleMasterKey(MasterKey which, std::uint8_t out[8]) {
    const Recipe recipe = RecipeFor(which);
    volatile std::uint32_t state = recipe.seed;
    for (int i = 0; i < 8; ++i) {
        std::uint32_t s = state;
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        s += recipe.step;
        state = s;
        out[i] = static_cast<std::uint8_t>(s >> 24);
    }
}

void DeriveCardKey(MasterKey which, const std::uint8_t card_block[8], std::uint8_t out[8]) {
    std::uint8_t master[8];
    AssembleMasterKey(which, master);
    DesEncrypt(out, card_block, master);
    platform::Wipe(master, sizeof master);
}

}  // namespace tessera
