// The card-file loader over any bytes, twice: as they are (the header line and its digest
// guard everything), and as the body of a file whose header carries the body's right digest,
// so that the JSON reading behind the guard is reached.  A file that loads must save and load
// again to the same card.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "tessera/card/card_file.h"
#include "tessera/card/crypto.h"

namespace {

using tessera::card::Bytes;
using tessera::card::CardFileError;
using tessera::card::CardImage;

void Fail(const char* what) {
    std::fprintf(stderr, "card file fuzz: %s\n", what);
    std::abort();
}

void Load(std::span<const std::uint8_t> content) {
    CardImage image;
    try {
        image = tessera::card::DecodeCardFile(content);
    } catch (const CardFileError&) {
        return;  // refused, as a broken file must be
    }
    const Bytes saved = tessera::card::EncodeCardFile(image);
    CardImage again;
    try {
        again = tessera::card::DecodeCardFile(saved);
    } catch (const CardFileError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        Fail("a card that loaded does not load again after saving");
    }
    if (!(again == image)) {
        Fail("a card changed by saving and loading");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    Load(input);

    static constexpr char kHex[] = "0123456789abcdef";
    const auto digest = tessera::card::crypto::Sha256(input);
    std::string header = "TESSERA-CARD 1 SHA256=";
    for (const std::uint8_t b : digest) {
        header += kHex[b >> 4];
        header += kHex[b & 15];
    }
    header += '\n';
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), input.begin(), input.end());
    Load(file);
    return 0;
}
