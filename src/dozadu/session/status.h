// Status words: the card's SW1 SW2 as the reader library returns them, a type of their own so
// that no status word is ever taken for a result code or the other way round.  What a status
// word means to the library comes from one table, kSwMeanings.
#pragma once

#include <cstdint>

namespace tessera {

enum class StatusWord : std::uint32_t {};

// The reader library's answer as a status word (its 32 bits unchanged).
constexpr StatusWord ToStatusWord(std::int32_t raw) {
    return static_cast<StatusWord>(static_cast<std::uint32_t>(raw));
}
constexpr std::uint32_t Value(StatusWord sw) {
    return static_cast<std::uint32_t>(sw);
}
constexpr std::uint8_t Sw2(StatusWord sw) {
    return static_cast<std::uint8_t>(Value(sw) & 0xFF);
}

inline constexpr StatusWord kSwOk{0x9000};
inline constexpr StatusWord kSwWarning{0x6200};  // warning, no information given
inline constexpr StatusWord kSwBlocked{0x6983};  // authentication method blocked
// Stands in for a card answer when no exchange took place (no entry point, a command that could
// not be built, a reader that broke its contract).  It means nothing the table below names, so
// every caller treats it as a refusal.
inline constexpr StatusWord kSwNoExchange{0x6F00};

// What a status word means to the library (ISO/IEC 7816-4).
enum class SwMeaning : std::uint8_t {
    kDone,         // 9000
    kWarning,      // 6200
    kBlocked,      // 6983
    kMoreData,     // 61xx: response bytes still available (SELECT counts it as success)
    kWrongLength,  // 6Cxx: wrong Le; SW2 is the exact length
    kRefused,      // anything else
};

struct SwRule {
    std::uint32_t mask;
    std::uint32_t value;
    SwMeaning meaning;
};

inline constexpr SwRule kSwMeanings[] = {
    {0xFFFFFFFFu, 0x9000, SwMeaning::kDone},    {0xFFFFFFFFu, 0x6200, SwMeaning::kWarning},
    {0xFFFFFFFFu, 0x6983, SwMeaning::kBlocked}, {0xFF00, 0x6100, SwMeaning::kMoreData},
    {0xFF00, 0x6C00, SwMeaning::kWrongLength},
};

constexpr SwMeaning MeaningOf(StatusWord sw) {
    for (const SwRule& rule : kSwMeanings) {
        if ((Value(sw) & rule.mask) == rule.value) {
            return rule.meaning;
        }
    }
    return SwMeaning::kRefused;
}

constexpr bool Done(StatusWord sw) {
    return MeaningOf(sw) == SwMeaning::kDone;
}

// SELECT counts 9000 and 61xx as success; no GET RESPONSE is sent.
constexpr bool SelectSucceeded(StatusWord sw) {
    const SwMeaning meaning = MeaningOf(sw);
    return meaning == SwMeaning::kDone || meaning == SwMeaning::kMoreData;
}

}  // namespace tessera
