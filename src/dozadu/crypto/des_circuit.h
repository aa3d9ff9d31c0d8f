// Single DES (FIPS 46-3) on one block, in constant time.
//
// DES runs on the host under secret keys, so nothing here lets a key or data bit choose a memory
// address or a branch: the cipher is a fixed sequence of shifts and rotations by constant
// amounts, AND, OR and XOR on whole words.  The same instructions touch the same addresses (the
// caller's buffers and the stack) for every key and block, whatever their values.  The tables of
// the standard are only read at compile time.
//
//  - Every bit permutation (IP with the split into halves, each round's PC-1 + rotations + PC-2,
//    P, and the final permutation) is a fixed wiring worked out at compile time.  It is applied
//    as groups of bits that move the same distance: out = OR over d of rotl(in, d) & mask[d],
//    only the distances that occur being emitted.
//  - The halves are kept transposed: bit 4j + m of a half (counting from 0, FIPS order; S-box j,
//    bit m of its four) sits at position 8m + j.  Byte m then holds input m + 1 of every S-box,
//    box j in bit j, as E delivers it; inputs 0 and 5 are bytes 3 and 0 rotated by one lane.  E
//    costs a few shifts, and the S-box outputs come out in the same transposed layout.
//  - The eight S-boxes are evaluated together as a multiplexer tree, a boolean circuit.  A 64-bit
//    word has one lane per (first input bit, output bit, S-box).  32 constant words hold every
//    lane's truth table over the other five inputs; five levels of selection by mask,
//    a ^ ((a ^ b) & m), where m is one input bit of every S-box copied into every byte, reduce
//    them to one word, and a last selection by the first input bit picks between its two halves.
//    Every entry of every S-box enters every evaluation; the inputs only make the masks.
//  - The round keys are not stored: each round's 48 key bits are wired straight from the key
//    (its PC-1, rotations and PC-2 folded into one selection), in the layout of the S-box inputs.
// Nothing is kept between calls and nothing is allocated.
//
// The circuit is a header so that the library compiles the encryption it carries (crypto/des.cpp)
// and the tests compile the decryption they check it with, which the library never ships.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <utility>

namespace tessera::des_detail {

// ---- FIPS 46-3 tables, as printed in the standard (bit numbers from 1) ----------------------

constexpr std::uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

constexpr std::uint8_t kPermutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                            26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                            3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

constexpr std::uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::uint8_t kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S1..S8, each indexed by row * 16 + column.
constexpr std::uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// ---- Fixed wirings --------------------------------------------------------------------------

// A bit permutation or selection of one word, as the groups of bits that move the same distance:
// masks[d] marks the output positions whose bit comes from d positions lower, cyclically.
template <typename Word>
struct Wiring {
    static constexpr int kWidth = 8 * sizeof(Word);
    std::array<Word, kWidth> masks{};
};

// Output bit p takes input bit source[p], or stays 0 where source[p] is negative.
template <typename Word>
constexpr Wiring<Word> MakeWiring(const std::array<int, Wiring<Word>::kWidth>& source) {
    constexpr int kWidth = Wiring<Word>::kWidth;
    Wiring<Word> wiring{};
    for (int p = 0; p < kWidth; ++p) {
        if (source[p] >= 0) {
            wiring.masks[(p - source[p] + kWidth) % kWidth] |= Word{1} << p;
        }
    }
    return wiring;
}

// Distances that no bit moves are left out at compile time, not skipped at run time.
template <const auto& kWiring, typename Word, std::size_t... kDistances>
constexpr Word Rewire(Word in, std::index_sequence<kDistances...> /*distances*/) {
    Word out = 0;
    (
        [&] {
            if constexpr (kWiring.masks[kDistances] != 0) {
                out |= std::rotl(in, static_cast<int>(kDistances)) & kWiring.masks[kDistances];
            }
        }(),
        ...);
    return out;
}

template <const auto& kWiring, typename Word>
constexpr Word Rewire(Word in) {
    return Rewire<kWiring>(in, std::make_index_sequence<8 * sizeof(Word)>{});
}

// ---- Layouts --------------------------------------------------------------------------------

// A block or key as a 64-bit word read big-endian: FIPS bit n (1..64) at position 64 - n.
constexpr int BlockPosition(int n) {
    return 64 - n;
}

// The transposed layout of a half: bit i (0..31; FIPS bit i + 1), which is bit i % 4 of S-box
// i / 4's share, at position 8 * (i % 4) + i / 4.
constexpr int HalfPosition(int i) {
    return 8 * (i % 4) + i / 4;
}

// IP, then each half transposed: L0 in bits 0-31, R0 in bits 32-63.
constexpr Wiring<std::uint64_t> MakeInitialWiring() {
    std::array<int, 64> source{};
    for (int i = 0; i < 64; ++i) {
        source[32 * (i / 32) + HalfPosition(i % 32)] = BlockPosition(kInitialPermutation[i]);
    }
    return MakeWiring<std::uint64_t>(source);
}

// From R16 in bits 0-31 and L16 in bits 32-63 (transposed) to the output block: the final
// permutation is the inverse of IP, so bit i + 1 of R16 L16 goes where IP took bit i + 1 from.
constexpr Wiring<std::uint64_t> MakeFinalWiring() {
    std::array<int, 64> source{};
    for (int i = 0; i < 64; ++i) {
        source[BlockPosition(kInitialPermutation[i])] = 32 * (i / 32) + HalfPosition(i % 32);
    }
    return MakeWiring<std::uint64_t>(source);
}

// P on the transposed S-box outputs, giving f(R, K) transposed.
constexpr Wiring<std::uint32_t> MakePWiring() {
    std::array<int, 32> source{};
    for (int i = 0; i < 32; ++i) {
        source[HalfPosition(i)] = HalfPosition(kPermutationP[i] - 1);
    }
    return MakeWiring<std::uint32_t>(source);
}

// The S-box inputs of a round: byte k (0..5) holds input k (the first, most significant bit of
// the six being input 0) of every S-box, box j in bit j.  Expansion bit 6j + k is input k of
// S-box j.
constexpr int InputPosition(int expansion_bit) {
    return 8 * (expansion_bit % 6) + expansion_bit / 6;
}

// Round r's key (0..15) in the input layout, straight from the key: C and D after the first
// r + 1 rotations, through PC-2.
constexpr Wiring<std::uint64_t> MakeRoundKeyWiring(int round) {
    int shift = 0;
    for (int i = 0; i <= round; ++i) {
        shift += kRotations[i];
    }
    std::array<int, 64> source{};
    source.fill(-1);
    for (int n = 0; n < 48; ++n) {
        const int cd = kPc2[n] - 1;  // 0..27 in C, 28..55 in D
        const int half = cd / 28;
        // The standard's left rotation: bit q of the rotated half is bit q + shift of C0 or D0.
        const int unrotated = 28 * half + (cd % 28 + shift) % 28;
        source[InputPosition(n)] = BlockPosition(kPc1[unrotated]);
    }
    return MakeWiring<std::uint64_t>(source);
}

constexpr auto kInitialWiring = MakeInitialWiring();
constexpr auto kFinalWiring = MakeFinalWiring();
constexpr auto kPWiring = MakePWiring();
template <int kRound>
constexpr auto kRoundKeyWiring = MakeRoundKeyWiring(kRound);

// ---- The S-boxes as a circuit ---------------------------------------------------------------

// Lane 8 * (4 * h + b) + j of entry t: output bit b (0 the most significant) of S-box j when its
// first input is h and inputs 1..5 are the bits of t, input 1 the most significant.
constexpr std::array<std::uint64_t, 32> MakeSBoxLanes() {
    std::array<std::uint64_t, 32> lanes{};
    for (int t = 0; t < 32; ++t) {
        for (int h = 0; h < 2; ++h) {
            const int row = 2 * h + (t & 1);
            const int column = t >> 1;
            for (int box = 0; box < 8; ++box) {
                const int value = kSBox[box][16 * row + column];
                for (int b = 0; b < 4; ++b) {
                    if (((value >> (3 - b)) & 1) != 0) {
                        lanes[t] |= std::uint64_t{1} << (8 * (4 * h + b) + box);
                    }
                }
            }
        }
    }
    return lanes;
}

constexpr auto kSBoxLanes = MakeSBoxLanes();

// What the first level of the tree adds where input 5 is set (entries differing in input 5 only
// are neighbours).
constexpr std::array<std::uint64_t, 16> MakeSBoxSteps() {
    std::array<std::uint64_t, 16> steps{};
    for (int i = 0; i < 16; ++i) {
        steps[i] = kSBoxLanes[2 * i] ^ kSBoxLanes[2 * i + 1];
    }
    return steps;
}

constexpr auto kSBoxSteps = MakeSBoxSteps();

// One level of the tree: entry i becomes entry 2i or 2i + 1, as the mask says, lane by lane.
// Written out rather than looped, so that the whole tree stays in registers.
template <std::size_t... kI>
constexpr void SelectPairs(std::array<std::uint64_t, 16>& v, std::uint64_t mask,
                           std::index_sequence<kI...> /*entries*/) {
    ((v[kI] = v[2 * kI] ^ ((v[2 * kI] ^ v[2 * kI + 1]) & mask)), ...);
}

template <std::size_t... kI>
constexpr std::array<std::uint64_t, 16> FirstLevel(std::uint64_t mask,
                                                   std::index_sequence<kI...> /*entries*/) {
    return {(kSBoxLanes[2 * kI] ^ (kSBoxSteps[kI] & mask))...};
}

// Every S-box at once: inputs[k] is input k of every S-box (box j in bit j) copied into all 8
// bytes.  The result is the 32 output bits, transposed: output bit b of S-box j at 8b + j.
constexpr std::uint32_t SBoxes(const std::array<std::uint64_t, 6>& inputs) {
    std::array<std::uint64_t, 16> v = FirstLevel(inputs[5], std::make_index_sequence<16>{});
    SelectPairs(v, inputs[4], std::make_index_sequence<8>{});
    SelectPairs(v, inputs[3], std::make_index_sequence<4>{});
    SelectPairs(v, inputs[2], std::make_index_sequence<2>{});
    SelectPairs(v, inputs[1], std::make_index_sequence<1>{});
    const auto low = static_cast<std::uint32_t>(v[0]);
    const auto high = static_cast<std::uint32_t>(v[0] >> 32);
    return low ^ ((low ^ high) & static_cast<std::uint32_t>(inputs[0]));
}

// The circuit against the tables, every input of every S-box (the same input to all eight).
constexpr bool SBoxesMatchTheTables() {
    for (int input = 0; input < 64; ++input) {
        std::array<std::uint64_t, 6> masks{};
        for (int k = 0; k < 6; ++k) {
            masks[k] = ((input >> (5 - k)) & 1) != 0 ? ~std::uint64_t{0} : 0;
        }
        const std::uint32_t out = SBoxes(masks);
        const int row = 2 * (input >> 5) + (input & 1);
        const int column = (input >> 1) & 15;
        for (int box = 0; box < 8; ++box) {
            for (int b = 0; b < 4; ++b) {
                const unsigned expected = (kSBox[box][16 * row + column] >> (3 - b)) & 1U;
                if (((out >> (8 * b + box)) & 1U) != expected) {
                    return false;
                }
            }
        }
    }
    return true;
}
static_assert(SBoxesMatchTheTables(), "the S-box circuit computes S1..S8");

// ---- The cipher ---------------------------------------------------------------------------

constexpr std::uint64_t CopyToEveryByte(std::uint64_t byte) {
    byte |= byte << 8;
    byte |= byte << 16;
    byte |= byte << 32;
    return byte;
}

// f(R, K), R and the result transposed, K in the input layout.
constexpr std::uint32_t Feistel(std::uint32_t right, std::uint64_t round_key) {
    // Input 0 of S-box j is bit 4j - 1 of R, bit 3 of box j - 1's share (byte 3, lane j - 1);
    // input 5 is bit 4j + 4, bit 0 of box j + 1's share (byte 0, lane j + 1).  Cyclically.
    const std::uint32_t top = right >> 24;
    const std::uint32_t bottom = right & 0xFF;
    const std::uint64_t first = ((top << 1) | (top >> 7)) & 0xFF;
    const std::uint64_t last = (bottom >> 1) | ((bottom & 1) << 7);
    const std::uint64_t expanded = (first | std::uint64_t{right} << 8 | last << 40) ^ round_key;
    std::array<std::uint64_t, 6> inputs{};
    for (int k = 0; k < 6; ++k) {
        inputs[k] = CopyToEveryByte((expanded >> (8 * k)) & 0xFF);
    }
    return Rewire<kPWiring>(SBoxes(inputs));
}

// Encryption round r uses round key r, decryption round r round key 15 - r.
template <bool kEncrypt, int kRound>
constexpr std::uint64_t RoundKey(std::uint64_t key) {
    return Rewire<kRoundKeyWiring<kEncrypt ? kRound : 15 - kRound>>(key);
}

template <bool kEncrypt, int... kPairs>
constexpr void Rounds(std::uint32_t& left, std::uint32_t& right, std::uint64_t key,
                      std::integer_sequence<int, kPairs...> /*pairs*/) {
    // Two rounds per step, so the halves trade roles instead of being swapped.
    ((left ^= Feistel(right, RoundKey<kEncrypt, 2 * kPairs>(key)),
      right ^= Feistel(left, RoundKey<kEncrypt, 2 * kPairs + 1>(key))),
     ...);
}

constexpr std::uint64_t Load64Be(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

constexpr void Store64Be(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

template <bool kEncrypt>
constexpr void Crypt(std::uint8_t out[8], const std::uint8_t in[8], const std::uint8_t key[8]) {
    // Everything is read before anything is written, so out may be in or key.
    const std::uint64_t block = Rewire<kInitialWiring>(Load64Be(in));
    const std::uint64_t key_bits = Load64Be(key);
    auto left = static_cast<std::uint32_t>(block);
    auto right = static_cast<std::uint32_t>(block >> 32);
    Rounds<kEncrypt>(left, right, key_bits, std::make_integer_sequence<int, 8>{});
    Store64Be(out, Rewire<kFinalWiring>(std::uint64_t{right} | std::uint64_t{left} << 32));
}

// One known answer at compile time: the NIST SP 800-17 substitution-table entry
// 7CA110454A1A6E57 / 01A1D6D039776742 -> 690F5B0D9A26939B, both ways.
constexpr bool KnownAnswerHolds() {
    constexpr std::uint8_t kKey[8] = {0x7C, 0xA1, 0x10, 0x45, 0x4A, 0x1A, 0x6E, 0x57};
    constexpr std::uint8_t kPlain[8] = {0x01, 0xA1, 0xD6, 0xD0, 0x39, 0x77, 0x67, 0x42};
    constexpr std::uint8_t kCipher[8] = {0x69, 0x0F, 0x5B, 0x0D, 0x9A, 0x26, 0x93, 0x9B};
    std::uint8_t out[8] = {};
    std::uint8_t back[8] = {};
    Crypt<true>(out, kPlain, kKey);
    Crypt<false>(back, kCipher, kKey);
    for (int i = 0; i < 8; ++i) {
        if (out[i] != kCipher[i] || back[i] != kPlain[i]) {
            return false;
        }
    }
    return true;
}
static_assert(KnownAnswerHolds(), "the wirings and the circuit make DES");

}  // namespace tessera::des_detail
