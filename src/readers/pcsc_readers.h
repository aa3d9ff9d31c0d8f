// Reader discovery shared by the PC/SC backend and `tessera-card readers`.
#pragma once

#include <string>
#include <vector>

#include "pcsc_api.h"

namespace tessera::reader::pcsc {

// "SCARD_E_NO_SERVICE (0x8010001D): the PC/SC service is not running" and the like.
std::string ErrorText(Long code);

// The readers in the order the service lists them (pcscd: the order in which it added them).
// No readers is an empty list, not an error.  On failure: false and the reason.
bool ListReaderNames(Context context, std::vector<std::string>& names, std::string& error);

struct ReaderInfo {
    std::string name;
    bool card_present = false;
    bool card_mute = false;
    std::vector<unsigned char> atr;  // as the service last saw it
};

// Every reader with its card state, asked without waiting.  A fresh context of its own.
bool DescribeReaders(std::vector<ReaderInfo>& readers, std::string& error);

}  // namespace tessera::reader::pcsc
