// What the tearing tests and their operation program agree on: the data a card is issued with,
// as tests/e2e/lifecycle_test.cpp issues it.
#pragma once

#include <cstdint>

#include "product.h"

namespace tessera::test {

// The user PIN the issuing edition installs.
inline constexpr char kDefaultPin[] = "64972053";
inline constexpr uint8_t kUnlockCode[8] = {'U', 'N', 'L', 'O', 'C', 'K', '4', '2'};
inline constexpr char kCardInfo[] = "Tessera tearing card";

struct IssueObjects {
    Bytes object_1004 = [] {
        Bytes object = Hex("308200C4");
        object.resize(200, 0x44);
        return object;
    }();
    Bytes object_1006 = Hex("3003020101");
    Bytes object_1002 = Hex("3003020102");
    Bytes object_1005 = Hex("3003020105");
};

}  // namespace tessera::test
