// Single DES (FIPS 46-3) on one block, key schedule derived round by round inside the call.
//
// Layout (the classic "libdes" arrangement, worked out again here):
//  - Block and key bytes are loaded as two little-endian 32-bit words.  The initial permutation
//    is then a five-step network of bit-group swaps (PermOp); it leaves each half of IP's output
//    with its bit k (FIPS numbering 1..32) at bit position k - 1, the right half in the first
//    word.  The final permutation is the same network run backwards.
//  - The halves are kept rotated left by one, so bit k sits at position k mod 32.  The six
//    expansion bits of S-boxes 1, 3, 5, 7 then lie in bits 0-5, 8-13, 16-21, 24-29 of the half
//    itself, and those of S-boxes 2, 4, 6, 8 in the same bits of the half rotated right by 4: E
//    costs one rotation per round, and every S-box index is a byte's low six bits.
//  - kSpBox combines each S-box with P (in the same rotated layout); kKeyC and kKeyD give the
//    48-bit round key, in the layout of those two words, from 7-bit pieces of C and D (PC-2).
//    All three are computed at compile time from the FIPS 46-3 tables below.
//  - PC-1 is a network too; it leaves C and D with their bit k at position k - 1, so the
//    standard's left rotation is a right rotation of the 28-bit words.
// Nothing is kept between calls and nothing is allocated.
#include "crypto/des.h"

#include <array>
#include <utility>

namespace tessera {

namespace {

// ---- FIPS 46-3 tables, as printed in the standard (bit numbers from 1) ----------------------

constexpr std::uint8_t kExpansion[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr std::uint8_t kPermutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                            26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                            3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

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

// ---- Tables derived from them at compile time ---------------------------------------------

// Where bit k (1..32) of a half sits in the rotated layout.
constexpr int HalfPosition(int k) {
    return k % 32;
}

// Where expansion bit e (1..48) sits: S-box j = (e - 1) / 6 takes bits 0-5 of byte j / 2 of
// u (even j, counting from 0) or of t (odd j); the first bit of its group is the lowest.
constexpr int GroupPosition(int e) {
    const int box = (e - 1) / 6;
    return 8 * (box / 2) + (e - 1) % 6;
}

// E itself is implied by the layout: expansion bit e of an even-numbered S-box (counting from
// 0) must be half bit kExpansion[e - 1] as it sits in the half, and that of an odd-numbered one
// as it sits after the rotation right by 4 (left by 28).
constexpr bool LayoutIsTheExpansion() {
    for (int e = 1; e <= 48; ++e) {
        const int box = (e - 1) / 6;
        const int rotation = box % 2 == 0 ? 0 : 28;
        if ((HalfPosition(kExpansion[e - 1]) + rotation) % 32 != GroupPosition(e)) {
            return false;
        }
    }
    return true;
}
static_assert(LayoutIsTheExpansion(), "the S-box groups of u and t are E");

// S-box j combined with P: index = the six expansion bits of the box (first bit lowest), value
// = P of the box's four output bits, in the rotated half layout.
constexpr std::array<std::array<std::uint32_t, 64>, 8> MakeSpBox() {
    std::array<std::array<std::uint32_t, 64>, 8> table{};
    for (int box = 0; box < 8; ++box) {
        for (int index = 0; index < 64; ++index) {
            const int b1 = index & 1, b2 = (index >> 1) & 1, b3 = (index >> 2) & 1;
            const int b4 = (index >> 3) & 1, b5 = (index >> 4) & 1, b6 = (index >> 5) & 1;
            const int row = b1 * 2 + b6;
            const int column = b2 * 8 + b3 * 4 + b4 * 2 + b5;
            const int value = kSBox[box][row * 16 + column];
            std::uint32_t word = 0;
            for (int m = 1; m <= 32; ++m) {
                // Output bit m of P is input bit kPermutationP[m - 1]; the box feeds input bits
                // 4 * box + 1 .. 4 * box + 4, most significant bit of its value first.
                const int source = kPermutationP[m - 1];
                if ((source - 1) / 4 == box && ((value >> (3 - (source - 1) % 4)) & 1) != 0) {
                    word |= std::uint32_t{1} << HalfPosition(m);
                }
            }
            table[box][index] = word;
        }
    }
    return table;
}

// One of C or D (half 0 or 1) split into four 7-bit pieces, piece q holding bits 7q+1..7q+7
// of the half at its bits 0..6.  Entry [q][v] = the round-key bits that piece value v
// contributes, packed as the two words the round combines:
//   C: bits 0-15 the key of u's bytes 0-1 (S1, S3), bits 16-31 that of t's bytes 0-1 (S2, S4);
//   D: bits 0-15 the key of t's bytes 2-3 (S6, S8), bits 16-31 that of u's bytes 2-3 (S5, S7).
constexpr std::array<std::array<std::uint32_t, 128>, 4> MakeKeyTable(int half) {
    std::array<std::array<std::uint32_t, 128>, 4> table{};
    for (int piece = 0; piece < 4; ++piece) {
        for (int value = 0; value < 128; ++value) {
            std::uint32_t word = 0;
            for (int n = 1; n <= 48; ++n) {
                const int source = kPc2[n - 1];  // 1..56 of C followed by D
                const int bit = source - 1 - 28 * half;
                if (bit < 7 * piece || bit >= 7 * piece + 7 ||
                    ((value >> (bit - 7 * piece)) & 1) == 0) {
                    continue;
                }
                // Key bit n is XORed with expansion bit n.
                const int box = (n - 1) / 6;
                const int in_byte = GroupPosition(n) % 8;
                const int byte = (box / 2) % 2;  // byte within the 16 bits of its word
                const bool in_u = box % 2 == 0;
                int shift = 8 * byte + in_byte;
                if (half == 0 ? !in_u : in_u) {
                    shift += 16;
                }
                word |= std::uint32_t{1} << shift;
            }
            table[piece][value] = word;
        }
    }
    return table;
}

constexpr auto kSpBox = MakeSpBox();
constexpr auto kKeyC = MakeKeyTable(0);
constexpr auto kKeyD = MakeKeyTable(1);

// ---- The cipher ---------------------------------------------------------------------------

inline std::uint32_t Load32Le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void Store32Le(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint32_t RotateLeft(std::uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// Swaps the bits of a selected by mask m (after shifting a right by n) with those of b.
inline void PermOp(std::uint32_t& a, std::uint32_t& b, int n, std::uint32_t m) {
    const std::uint32_t t = ((a >> n) ^ b) & m;
    b ^= t;
    a ^= t << n;
}

// The same within one word, between bits 16 apart after a shift of n (PC-1's network).
inline void HalfPermOp(std::uint32_t& a, int n, std::uint32_t m) {
    const std::uint32_t t = ((a << (16 - n)) ^ a) & m;
    a = a ^ t ^ (t >> (16 - n));
}

constexpr std::uint32_t kMask28 = 0x0FFFFFFF;

// The standard's left rotation of a 28-bit half, in the layout where bit k is at position k-1.
template <int kAmount>
inline std::uint32_t RotateKeyForward(std::uint32_t v) {
    return ((v >> kAmount) | (v << (28 - kAmount))) & kMask28;
}

template <int kAmount>
inline std::uint32_t RotateKeyBack(std::uint32_t v) {
    return ((v << kAmount) | (v >> (28 - kAmount))) & kMask28;
}

// One Feistel round: left ^= f(right, PC-2(c, d)).
inline void Round(std::uint32_t& left, std::uint32_t right, std::uint32_t c, std::uint32_t d) {
    const std::uint32_t cw = kKeyC[0][c & 127] ^ kKeyC[1][(c >> 7) & 127] ^
                             kKeyC[2][(c >> 14) & 127] ^ kKeyC[3][c >> 21];
    const std::uint32_t dw = kKeyD[0][d & 127] ^ kKeyD[1][(d >> 7) & 127] ^
                             kKeyD[2][(d >> 14) & 127] ^ kKeyD[3][d >> 21];
    const std::uint32_t u = right ^ ((cw & 0xFFFF) | (dw & 0xFFFF0000));
    const std::uint32_t t = RotateLeft(right, 28) ^ ((cw >> 16) | (dw << 16));
    left ^= kSpBox[0][u & 63] ^ kSpBox[2][(u >> 8) & 63] ^ kSpBox[4][(u >> 16) & 63] ^
            kSpBox[6][(u >> 24) & 63] ^ kSpBox[1][t & 63] ^ kSpBox[3][(t >> 8) & 63] ^
            kSpBox[5][(t >> 16) & 63] ^ kSpBox[7][(t >> 24) & 63];
}

// Round i (0..15) of encryption rotates first; decryption round i uses the key of encryption
// round 15 - i, whose halves are the current ones, then rotates them back.
template <bool kEncrypt, int kRound>
inline void KeyedRound(std::uint32_t& left, std::uint32_t right, std::uint32_t& c,
                       std::uint32_t& d) {
    if constexpr (kEncrypt) {
        c = RotateKeyForward<kRotations[kRound]>(c);
        d = RotateKeyForward<kRotations[kRound]>(d);
        Round(left, right, c, d);
    } else {
        Round(left, right, c, d);
        c = RotateKeyBack<kRotations[15 - kRound]>(c);
        d = RotateKeyBack<kRotations[15 - kRound]>(d);
    }
}

template <bool kEncrypt, int... kPairs>
inline void Rounds(std::uint32_t& left, std::uint32_t& right, std::uint32_t& c, std::uint32_t& d,
                   std::integer_sequence<int, kPairs...> /*pairs*/) {
    // Two rounds per step, so the halves trade roles instead of being swapped.
    ((KeyedRound<kEncrypt, 2 * kPairs>(left, right, c, d),
      KeyedRound<kEncrypt, 2 * kPairs + 1>(right, left, c, d)),
     ...);
}

template <bool kEncrypt>
inline void Crypt(std::uint8_t out[8], const std::uint8_t in[8], const std::uint8_t key[8]) {
    // Everything is read before anything is written, so out may be in.
    std::uint32_t l = Load32Le(in);
    std::uint32_t r = Load32Le(in + 4);
    std::uint32_t c = Load32Le(key);
    std::uint32_t d = Load32Le(key + 4);

    // Initial permutation: afterwards l holds R0 and r holds L0.
    PermOp(r, l, 4, 0x0F0F0F0F);
    PermOp(l, r, 16, 0x0000FFFF);
    PermOp(r, l, 2, 0x33333333);
    PermOp(l, r, 8, 0x00FF00FF);
    PermOp(r, l, 1, 0x55555555);
    std::uint32_t left = RotateLeft(r, 1);
    std::uint32_t right = RotateLeft(l, 1);

    // PC-1: C and D, parity bits dropped.
    PermOp(d, c, 4, 0x0F0F0F0F);
    HalfPermOp(c, -2, 0xCCCC0000);
    HalfPermOp(d, -2, 0xCCCC0000);
    PermOp(d, c, 1, 0x55555555);
    PermOp(c, d, 8, 0x00FF00FF);
    PermOp(d, c, 1, 0x55555555);
    d = ((d & 0x000000FF) << 16) | (d & 0x0000FF00) | ((d & 0x00FF0000) >> 16) |
        ((c & 0xF0000000) >> 4);
    c &= kMask28;

    Rounds<kEncrypt>(left, right, c, d, std::make_integer_sequence<int, 8>{});

    // The output is FP(R16 L16): the network backwards, from l = L16 and r = R16.
    l = RotateLeft(left, 31);
    r = RotateLeft(right, 31);
    PermOp(r, l, 1, 0x55555555);
    PermOp(l, r, 8, 0x00FF00FF);
    PermOp(r, l, 2, 0x33333333);
    PermOp(l, r, 16, 0x0000FFFF);
    PermOp(r, l, 4, 0x0F0F0F0F);
    Store32Le(out, l);
    Store32Le(out + 4, r);
}

}  // namespace

void DesEncryptBlock(std::uint8_t out[8], const std::uint8_t in[8], const std::uint8_t key[8]) {
    Crypt<true>(out, in, key);
}

void DesDecryptBlock(std::uint8_t out[8], const std::uint8_t in[8], const std::uint8_t key[8]) {
    Crypt<false>(out, in, key);
}

}  // namespace tessera
