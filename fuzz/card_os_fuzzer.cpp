// The virtual card's operating system over sequences of commands, starting from a blank reader
// card, a blank USB token, an initialised card or an issued card (fuzz/data/cards/).  Beside
// raw commands the input can choose helpers that a fuzzer would not find by itself: a valid
// external authentication with one of the card keys, a command under valid secure messaging,
// the product's own issuing commands, a VERIFY with a PIN or unlock code the card holds, and
// saves that fail.
//
// Input: one byte choosing the card, then operations (an operation byte and its arguments).
// Key generation is left out (the key pair comes from the card files): it takes a fresh
// 1024-bit key from the system's random source, which no input could repeat.
//
// After every command: the answer holds at most 200 bytes and a status word; a refused save
// leaves the card as it was and answers 6581; an accepted save holds the card's new state.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "support/card_test_support.h"
#include "tessera/card/card_file.h"
#include "tessera/card/card_os.h"
#include "tessera/card/random_source.h"

namespace {

using tessera::card::Bytes;
using tessera::card::CardImage;
using tessera::card::CardOs;
using tessera::card::Key8;
namespace test = tessera::card::test;
namespace cmd = tessera::card::test::cmd;

constexpr int kMaxOperations = 48;

void Fail(const char* what) {
    std::fprintf(stderr, "card os fuzz: %s\n", what);
    std::abort();
}

std::vector<CardImage>& Cards() {
    static std::vector<CardImage> cards;
    return cards;
}

// The product's commands that run in plain, and those it sends under secure messaging.
const std::vector<Bytes>& PlainCommands() {
    static const std::vector<Bytes> commands = [] {
        std::vector<Bytes> all = {
            test::H(cmd::kVerifyAppPin), test::H("BFC8000009"),       test::H("00CA80F002A000"),
            test::H("00A4000000"),       test::H("000580500300B000"), test::H("80D8620084"),
            test::H("00B0000080"),       test::H("00030000"),         test::H("00A40000021007"),
            test::H("00A40000021004"),   test::H("00A40000021008"),   test::H("00A40000021001")};
        for (std::string_view create : cmd::kCreateFiles) {
            all.push_back(test::H(create));
        }
        return all;
    }();
    return commands;
}

const std::vector<Bytes>& SecureCommands() {
    static const std::vector<Bytes> commands = [] {
        std::vector<Bytes> all = {test::H(cmd::kWriteAppPin), test::H(cmd::kWriteUserPin),
                                  test::H(cmd::kWriteUnlock3), test::H(cmd::kWriteUnlock4),
                                  test::H(cmd::kWritePinChangeKey)};
        for (std::string_view fixed : cmd::kFixedKeys) {
            all.push_back(test::H(fixed));
        }
        return all;
    }();
    return commands;
}

class Run {
  public:
    Run(const CardImage& image, tessera::fuzz::ByteStream& in)
        : in_(in),
          os_(image, tessera::card::MakeSeededRandom("card-os-fuzz"),
              [this](const CardImage& saved) {
                  ++save_attempts_;
                  if (fail_saves_) {
                      throw std::runtime_error("disk full");
                  }
                  saved_ = saved;
                  ++saves_;
              }) {
        keys_ = test::DeriveCardKeys(os_.Reset());
    }

    void Go() {
        for (int op = 0; op < kMaxOperations && !in_.Done(); ++op) {
            One();
        }
    }

  private:
    tessera::fuzz::ByteStream& in_;
    bool fail_saves_ = false;
    int save_attempts_ = 0;
    int saves_ = 0;
    CardImage saved_;
    CardOs os_;
    test::CardKeys keys_;

    tessera::card::Response Send(const Bytes& command) {
        const CardImage before = os_.image();
        const int saves_before = saves_;
        const int attempts_before = save_attempts_;
        const tessera::card::Response r = os_.Transmit(command);
        if (r.data.size() > tessera::card::kMaxResponseData) {
            Fail("an answer above 200 bytes");
        }
        if ((r.status & 0xF000) != 0x6000 && (r.status & 0xF000) != 0x9000) {
            Fail("a status word outside 6xxx and 9xxx");
        }
        if (fail_saves_) {
            if (!(os_.image() == before)) {
                Fail("a command took effect although its save failed");
            }
            if (save_attempts_ != attempts_before && r.status != 0x6581) {
                Fail("a refused save not answered 6581");
            }
        } else if (!(os_.image() == before)) {
            if (saves_ != saves_before + 1 || !(saved_ == os_.image())) {
                Fail("the card changed without saving what it became");
            }
        } else if (saves_ != saves_before) {
            Fail("a save of a card that did not change");
        }
        return r;
    }

    Key8 KeyOf(std::uint8_t choice) const {
        switch (choice % 3) {
            case 0:
                return keys_.issuing;
            case 1:
                return keys_.authentication;
            default:
                return keys_.pin_change;
        }
    }

    // GET CHALLENGE; the session key under `key`, or nothing when the card gave no challenge.
    bool Challenge(const Key8& key, Key8* session) {
        const tessera::card::Response challenge = Send(test::H("0084000008"));
        if (challenge.status != 0x9000 || challenge.data.size() != 8) {
            return false;
        }
        *session = test::Des(key, challenge.data);
        return true;
    }

    Bytes Raw() {
        std::size_t length = in_.Byte();
        if (length == 255) {
            length += in_.Byte() % 16;  // up to 270: past the largest command the card takes
        }
        Bytes command = in_.Take(length);
        if (command.size() >= 2 && command[0] == 0x80 && command[1] == 0xD0) {
            command[1] = 0xD8;  // no key generation (see the top)
        }
        return command;
    }

    void One() {
        switch (in_.Byte() % 12) {
            case 0:
            case 1:
            case 2:
                Send(Raw());
                break;
            case 3:
                keys_ = test::DeriveCardKeys(os_.Reset());
                break;
            case 4: {
                Key8 session{};
                if (Challenge(KeyOf(in_.Byte()), &session)) {
                    Send(tessera::card::test::Concat(test::H("0082000008"),
                                                     Bytes(session.begin(), session.end())));
                }
                break;
            }
            case 5: {
                const Key8 key = KeyOf(in_.Byte());
                const std::uint8_t choice = in_.Byte();
                Bytes plain;
                if (choice < SecureCommands().size() * 16) {
                    plain = SecureCommands()[choice % SecureCommands().size()];
                    if (plain.size() < 22) {
                        const Bytes value = in_.Take(8);  // the key or code the command installs
                        plain.insert(plain.end(), value.begin(), value.end());
                        plain[4] = static_cast<std::uint8_t>(plain.size() - 5);
                    }
                } else {
                    plain = in_.Take(4);
                    plain.resize(4, 0);
                    const Bytes data = in_.Take(in_.Byte() % 121);
                    plain.push_back(static_cast<std::uint8_t>(data.size()));
                    plain.insert(plain.end(), data.begin(), data.end());
                }
                Key8 session{};
                if (Challenge(key, &session)) {
                    Send(test::Wrap(plain, session));
                }
                break;
            }
            case 6:
            case 7: {
                // The product's plain commands, and the installs of the two card keys, which
                // carry the keys of this card.
                const std::size_t choice = in_.Byte() % (PlainCommands().size() + 2);
                if (choice < PlainCommands().size()) {
                    Send(PlainCommands()[choice]);
                } else if (choice == PlainCommands().size()) {
                    Bytes install = test::H("00CA804009");
                    install.insert(install.end(), keys_.issuing.begin(), keys_.issuing.end());
                    install.push_back(0x0F);
                    Send(install);
                } else {
                    Bytes install = test::H("80D4010008");
                    install.insert(install.end(), keys_.authentication.begin(),
                                   keys_.authentication.end());
                    Send(install);
                }
                break;
            }
            case 8: {
                // VERIFY with a PIN or unlock code the card holds.
                std::vector<std::pair<std::uint8_t, Key8>> secrets;
                for (const auto& [id, entry] : os_.image().keys) {
                    if (entry.type == tessera::card::key_type::kPin ||
                        entry.type == tessera::card::key_type::kUnlockCode) {
                        secrets.emplace_back(id, entry.value);
                    }
                }
                if (secrets.empty()) {
                    break;
                }
                const auto& [id, value] = secrets[in_.Byte() % secrets.size()];
                Bytes verify = {0x00, 0x20, 0x00, static_cast<std::uint8_t>(0x80 | id), 0x08};
                verify.insert(verify.end(), value.begin(), value.end());
                Send(verify);
                break;
            }
            case 9:
                fail_saves_ = (in_.Byte() & 1) != 0;
                break;
            default: {
                // UPDATE BINARY of the selected file at a chosen offset, plain or secure.
                const std::uint16_t offset = in_.U16();
                const Bytes data = in_.Take(in_.Byte() % 129);
                Bytes update = {0x00, 0xD6, static_cast<std::uint8_t>(offset >> 8),
                                static_cast<std::uint8_t>(offset),
                                static_cast<std::uint8_t>(data.size())};
                update.insert(update.end(), data.begin(), data.end());
                Send(update);
                break;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    for (const char* name : {"blank.card", "blank-token.card", "prepared.card", "issued.card"}) {
        const std::string path = std::string(TESSERA_FUZZ_DATA_DIR) + "/cards/" + name;
        std::ifstream file(path, std::ios::binary);
        const Bytes content((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
        try {
            Cards().push_back(tessera::card::DecodeCardFile(content));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "card os fuzz: %s: %s\n", path.c_str(), e.what());
            std::abort();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessera::fuzz::ByteStream in(data, size);
    const CardImage& image = Cards()[in.Byte() % Cards().size()];
    Run(image, in).Go();
    return 0;
}
