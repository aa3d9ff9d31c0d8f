// From internal outcomes to public result codes.  Each export family has one table (in its
// exports file): one outcome has different numbers in different families (a wrong PIN is 3
// for the PIN exports and 90 for signing).
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/result.h"

namespace tessera {

struct PublicCode {
    Status status;
    std::int32_t code;
};

// The family's code for `result`.  The two outcomes that carry their own number pass it on:
// the card's status word of a refused reset, the base library's code.  An outcome the table
// does not list gives `otherwise`, the family's general failure.
template <std::size_t N>
constexpr std::int32_t ToPublic(const PublicCode (&table)[N], const Result& result,
                                std::int32_t otherwise) {
    if (result.status == Status::kCardRefused || result.status == Status::kBaseLibrary) {
        // A number of 0 from a reader or base library that still refused must never read as
        // success: the family's general failure stands for it.
        return result.detail != 0 ? result.detail : otherwise;
    }
    for (const PublicCode& entry : table) {
        if (entry.status == result.status) {
            return entry.code;
        }
    }
    return otherwise;
}

// True when no outcome stands twice in a table: checked at compile time for every table.
template <std::size_t N>
constexpr bool EachOutcomeOnce(const PublicCode (&table)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i + 1; j < N; ++j) {
            if (table[i].status == table[j].status) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace tessera
