// The vpcd frame reader and the card behind it: the input is the byte stream from the driver,
// cut into chunks of chosen sizes, and which loads of the card fail.  Every complete message
// goes to a served card, as the vpcd link does.
//
// Input: one byte, the load (1 to 7, counting the first) from which every load fails, 0 for
// none; then, again and again, a chunk size byte and that many bytes of the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "byte_stream.h"
#include "tessera/card/card_commands.h"
#include "tessera/card/card_os.h"
#include "tessera/card/random_source.h"
#include "tessera/card/vpcd.h"

namespace {

using tessera::card::Bytes;
namespace vpcd = tessera::card::vpcd;

void Fail(const char* what) {
    std::fprintf(stderr, "vpcd fuzz: %s\n", what);
    std::abort();
}

const tessera::card::CardImage& Card() {
    static const tessera::card::CardImage image = [] {
        tessera::card::NewCardOptions options;
        options.serial = tessera::card::Key8{1, 2, 3, 4, 5, 6, 7, 8};
        auto random = tessera::card::MakeSeededRandom("vpcd-fuzz");
        return tessera::card::MakeNewCard(options, *random);
    }();
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessera::fuzz::ByteStream in(data, size);
    const int failing_load = in.Byte() % 8;
    int loads = 0;
    vpcd::ServedCard::Loader load = [&]() {
        ++loads;
        if (failing_load != 0 && loads >= failing_load) {
            throw std::runtime_error("the card file is gone");
        }
        return std::make_unique<tessera::card::CardOs>(
            Card(), tessera::card::MakeSeededRandom("vpcd-fuzz"));
    };
    std::unique_ptr<vpcd::ServedCard> card;
    try {
        card = std::make_unique<vpcd::ServedCard>(load);
    } catch (const std::runtime_error&) {
        return 0;  // no card in the reader
    }

    vpcd::FrameReader reader;
    std::size_t framed = 0;  // bytes of the stream that make up complete messages
    std::size_t appended = 0;
    while (!in.Done()) {
        const Bytes chunk = in.Take(in.Byte());
        reader.Append(chunk);
        appended += chunk.size();
        while (const std::optional<Bytes> message = reader.Next()) {
            framed += 2 + message->size();
            if (framed > appended) {
                Fail("a message made of bytes that never arrived");
            }
            const vpcd::ServedCard::Reply reply = card->Handle(*message);
            if (reply.payload) {
                if (reply.payload->size() > 2 + tessera::card::kMaxResponseData) {
                    Fail("an answer longer than the card may give");
                }
                // What goes back must frame, and come out of a reader whole.
                vpcd::FrameReader back;
                back.Append(vpcd::Frame(*reply.payload));
                const std::optional<Bytes> returned = back.Next();
                if (!returned || *returned != *reply.payload || back.Next()) {
                    Fail("an answer does not survive its framing");
                }
            }
            if (reply.card_lost) {
                return 0;  // the link leaves the reader
            }
        }
    }
    return 0;
}
