// Writes the fuzz targets' seed corpora and the card files of fuzz/data (scripts/fuzz.sh
// --seeds runs it after making the certificates with openssl):
//   fuzz_seeds <fuzz folder>
// Reads <fuzz folder>/corpus/client_cert/*.der for the exports' certificate seeds.  Cards are
// made through the product's own command sequences on the virtual card, with seeded random
// sources; only their key pairs come from the system's random source.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/card_test_support.h"
#include "tessera/card/card_commands.h"
#include "tessera/card/card_file.h"
#include "tessera/card/card_os.h"
#include "tessera/card/random_source.h"
#include "tessera/card/vpcd.h"

namespace {

using tessera::card::Bytes;
using tessera::card::CardImage;
namespace test = tessera::card::test;
namespace fs = std::filesystem;

// Creates any missing parent folders, then replaces the file's content. A failed open also leaves
// the stream failed, so the single check after the write covers both, and any failure ends the
// whole program with status 1.
void Write(const fs::path& path, const Bytes& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Reads the file's whole content, byte for byte; binary mode keeps line endings unchanged.
Bytes Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies the characters only, with no terminating zero, so seed texts hold exactly what is
// written.
Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Uses fixed serial and issuer options and a random source seeded with the same label each time,
// so these inputs to the card are the same on every run.
CardImage Blank(tessera::card::CardKind kind) {
    tessera::card::NewCardOptions options;
    options.kind = kind;
    options.serial = tessera::card::Key8{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    options.issuer_code = "ISSUER42";
    auto random = tessera::card::MakeSeededRandom("fuzz-seeds");
    return tessera::card::MakeNewCard(options, *random);
}

// Runs `flow` on a card and returns what the card became.
template <typename Flow>
CardImage After(const CardImage& image, Flow flow) {
    // Each call builds a fresh card OS from the given image with a newly seeded source, so one
    // flow never sees another's random state. The keys come from the reset data, so Reset must run
    // before the flow.
    tessera::card::CardOs os(image, tessera::card::MakeSeededRandom("fuzz-seeds"));
    test::CardOsTransport transport(os);
    test::Flows flows(transport, test::DeriveCardKeys(os.Reset()));
    // Every flow returns a status word; anything other than 0x9000 stops the program with status 1
    // rather than writing a half-made card.
    if (const std::uint16_t sw = flow(flows); sw != 0x9000) {
        std::fprintf(stderr, "a card flow failed with %04X\n", sw);
        std::exit(1);
    }
    return os.image();
}

// The exports' input language (exports_fuzzer.cpp, hostile_reader.h).
class Exports {
  public:
    // An operation code is one plain byte, so Op just names what Put writes.
    Exports& Op(std::uint8_t op) { return Put(op); }
    Exports& Put(std::uint8_t b) {
        bytes_.push_back(b);
        return *this;
    }
    Exports& Put(const Bytes& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    // Writes the low 16 bits, high byte first; for example, 600 becomes 0x02 then 0x58.
    Exports& U16(std::size_t v) {
        return Put(static_cast<std::uint8_t>(v >> 8)).Put(static_cast<std::uint8_t>(v));
    }
    // A card answer: 0x9000 with `data`, or another status with none.
    Exports& Ok(const Bytes& data = {}) {
        // Writes selector 0x00, then a one-byte length, then the data. Data must stay at or under
        // 255 bytes; the chunks used below are 128.
        return Put(0x00).Put(static_cast<std::uint8_t>(data.size())).Put(data);
    }
    // A non-zero selector followed by a zero length, which gives an answer with no data.
    Exports& Status(std::uint8_t selector) { return Put(selector).Put(0x00); }
    // InitEnv1 on COM1 with a reader card's reset data.
    Exports& Open() {
        // Opcode 0 with its four argument bytes, followed by the card answer that carries the
        // reset data.
        return Op(0).Put(1).Put(1).Put(1).Put(0).Ok(test::H("3BE80000001032547698BADCFE"));
    }
    Exports& LastHandle() { return Put(1); }
    // A 16-bit big-endian length followed by the DER bytes; an empty DER writes just two zero
    // bytes.
    Exports& Der(const Bytes& der) { return U16(der.size()).Put(der); }
    Exports& Pin() { return Put(1).Put(test::H("3634393732303533")); }
    const Bytes& bytes() const { return bytes_; }

  private:
    Bytes bytes_;
};

}  // namespace

// Any other argument count prints usage and returns 2, before anything is written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path corpus = root / "corpus";

    // Cards: blank (reader card and USB token), initialised, issued.
    const CardImage blank = Blank(tessera::card::CardKind::kReaderCard);
    const CardImage blank_token = Blank(tessera::card::CardKind::kUsbToken);
    // Each card is built from the image of the one before it (blank, then prepared, then issued),
    // so this order is required.
    const CardImage prepared = After(blank, [](test::Flows& f) { return f.InitBlankCard(); });
    const Bytes certificate = test::FakeDer(600, 0x42);
    const CardImage issued = After(prepared, [&](test::Flows& f) {
        return f.WriteCard(certificate, test::H("5545434F44453031"), test::FakeDer(200, 0x04),
                           test::Concat(test::H("05A1A2A3A4A5"), Text("card info text")));
    });
    // Each image is written twice: once as a data card and once as a card_file seed.
    const std::pair<const char*, const CardImage*> cards[] = {{"blank.card", &blank},
                                                              {"blank-token.card", &blank_token},
                                                              {"prepared.card", &prepared},
                                                              {"issued.card", &issued}};
    for (const auto& [name, image] : cards) {
        const Bytes file = tessera::card::EncodeCardFile(*image);
        Write(root / "data" / "cards" / name, file);
        Write(corpus / "card_file" / name, file);
    }
    {
        // The body alone, which the target also loads behind a header with the right digest.
        const Bytes file = tessera::card::EncodeCardFile(blank);
        // Skips the first line, the header, and keeps everything after its newline.
        const auto body = std::find(file.begin(), file.end(), '\n') + 1;
        Write(corpus / "card_file" / "blank-body.json", Bytes(body, file.end()));
    }

    // Card OS: the card byte, then operations (card_os_fuzzer.cpp).
    {
        // Wraps a raw command as operation 0x00 plus a one-byte length; for example, "00A4000000"
        // becomes 00 05 00 A4 00 00 00.
        const auto raw = [](std::string_view hex) {
            const Bytes command = test::H(hex);
            Bytes op = {0x00, static_cast<std::uint8_t>(command.size())};
            return test::Concat(op, command);
        };
        // Operations that are already encoded go in as their hex unchanged.
        const auto ops = [](std::string_view hex) { return test::H(hex); };
        // Plain commands by index: 1 issuing state, 2 card configuration, 3 select MF,
        // 7 close issuing, 8 select 1007, 12..20 create files, 21 install the issuing key,
        // 22 install the authentication key.
        Write(corpus / "card_os" / "blank-initialise", ops("00"
                                                           "0601"
                                                           "0602"
                                                           "0615"
                                                           "0400"
                                                           "060C"
                                                           "060D"
                                                           "060E"
                                                           "060F"
                                                           "0610"
                                                           "0611"
                                                           "0612"
                                                           "0613"
                                                           "0614"
                                                           "0603"
                                                           "0616"
                                                           "0401"
                                                           "050005"
                                                           "050006"
                                                           "050007"));
        Write(corpus / "card_os" / "prepared-personalise", test::Concat(ops("02"
                                                                            "0400"
                                                                            "0401"
                                                                            "050000"
                                                                            "050001"
                                                                            "0500025545434F44453031"
                                                                            "0500035545434F44453031"
                                                                            "0608"
                                                                            "0A000004"
                                                                            "41424344"),
                                                                        raw("00030000")));
        Write(corpus / "card_os" / "issued-verify-sign",
              test::Concat(ops("03"
                               "0800"
                               "0801"
                               "0608"
                               "0A00000441424344"),
                           raw("80F2000014"
                               "00112233445566778899AABBCCDDEEFF00112233")));
        Write(corpus / "card_os" / "issued-failing-save", ops("03"
                                                              "0901"
                                                              "0800"
                                                              "0400"
                                                              "0A00000441424344"
                                                              "0900"
                                                              "0A00000441424344"));
        Write(corpus / "card_os" / "token-raw",
              test::Concat(test::Concat(ops("01"), raw("00A4000000")),
                           test::Concat(raw("00B0000080"), raw("0084000008"))));
    }

    // vpcd: the failing load, then chunks of the driver's stream.
    {
        namespace vpcd = tessera::card::vpcd;
        // Five frames are joined in order into one driver stream.
        const Bytes stream = test::Concat(
            test::Concat(test::Concat(vpcd::Frame(test::H("01")), vpcd::Frame(test::H("04"))),
                         vpcd::Frame(test::H("00A4000000"))),
            test::Concat(vpcd::Frame(test::H("0084000008")), vpcd::Frame(test::H("00"))));
        // Operation 0x00 with a one-byte length, so the stream must stay under 256 bytes.
        Bytes whole = {0x00, static_cast<std::uint8_t>(stream.size())};
        whole.insert(whole.end(), stream.begin(), stream.end());
        Write(corpus / "vpcd" / "session", whole);
        // Operation 0x02 followed by pieces of at most three bytes, each behind its own length
        // byte; a 20-byte stream gives six pieces of 3 and one of 2.
        Bytes split = {0x02};
        for (std::size_t at = 0; at < stream.size(); at += 3) {
            const std::size_t n = std::min<std::size_t>(3, stream.size() - at);
            split.push_back(static_cast<std::uint8_t>(n));
            split.insert(split.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        Write(corpus / "vpcd" / "session-in-pieces-card-lost", split);
        Write(corpus / "vpcd" / "long-message", test::H("00"
                                                        "08"
                                                        "FFFF00A40000"));
    }

    // PEM: texts and data.
    Write(corpus / "pem" / "text", Text("TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"));
    // Padded texts of one group each, with one and two '=' characters.
    Write(corpus / "pem" / "padded-1", Text("TWE="));
    Write(corpus / "pem" / "padded-2", Text("TQ=="));
    // Nine characters with '=' inside, so n % 4 is not 0 and the PEM target skips its comparison
    // with the plain decoder.
    Write(corpus / "pem" / "odd-length", Text("TWFuIGl=A"));
    // Non-text bytes, which mainly exercise the encoding half of the PEM target.
    Write(corpus / "pem" / "binary", test::FakeDer(40, 0x77));

    // Exports: sessions of both editions over the hostile reader.
    std::vector<Bytes> certs;
    // directory_iterator throws if the client_cert folder is missing, so the certificates have to
    // be made before this runs.
    for (const auto& entry : fs::directory_iterator(corpus / "client_cert")) {
        certs.push_back(Read(entry.path()));
    }
    // Sorting by byte content makes the choice of the first certificate independent of the order
    // in which entries are listed.
    std::sort(certs.begin(), certs.end());
    // With no certificate files present, a 300-byte fake DER is used instead, so the seeds are
    // still written.
    const Bytes user = certs.empty() ? test::FakeDer(300, 1) : certs.front();
    const Bytes chunk(128, 0x30);
    // The same six sessions are written for both editions; the sessions specific to one edition
    // follow after the loop.
    for (const char* edition : {"exports_issuing", "exports_token"}) {
        const fs::path dir = corpus / edition;
        Exports open;
        open.Open().Op(3).LastHandle().Ok(test::H("3BE80000001032547698BADCFE"));
        Write(dir / "open-reset", open.bytes());

        Exports info;
        info.Open().Op(6).LastHandle().Put(2).Ok().Ok(test::H("05A1A2A3A4A5")).Ok();
        Write(dir / "card-info", info.bytes());

        Exports cert;
        cert.Open().Op(18).LastHandle().Put(2).Ok();
        // Five 128-byte slices, clamped to the end of the certificate; a 300-byte certificate
        // gives slices of 128, 128, 44, 0 and 0 bytes.
        for (int i = 0; i < 5; ++i) {
            cert.Ok(Bytes(user.begin() + std::min<std::size_t>(user.size(), 128u * i),
                          user.begin() + std::min<std::size_t>(user.size(), 128u * (i + 1))));
        }
        Write(dir / "sign-cert", cert.bytes());

        Exports sign;
        // A 5-byte message behind its 16-bit length, then the PIN, then four empty answers and a
        // 128-byte chunk.
        sign.Open().Op(11).LastHandle().Put(0).U16(5).Put(Text("hello")).Put(2).Pin();
        for (int i = 0; i < 4; ++i) {
            sign.Ok();
        }
        sign.Ok(chunk);
        Write(dir / "sign", sign.bytes());

        Exports pin;
        // Ends with Status(9), an answer that is not 0x9000, so the seed reaches a failing card
        // reply.
        pin.Open().Op(8).LastHandle().U16(0).U16(0).Pin().U16(0).U16(0).Ok().Ok().Status(9);
        Write(dir / "verify-pin", pin.bytes());

        Exports offline;
        // No Open: these operations take their certificate or text directly and need no card
        // answers.
        offline.Op(21).Der(user).Put(14).Put(Text("20300101000000")).Put(0);
        offline.Op(19).Der(user).Put(2);
        offline.Op(20).Der(user).Put(1).Put(1).Put(1);
        offline.Op(16).U16(5).Put(Text("hello")).Put(2);
        // The 16-bit length 8 must match the text's eight characters.
        offline.Op(17).U16(8).Put(Text("aGVsbG8=")).Put(2);
        Write(dir / "certificate-and-pem", offline.bytes());
    }
    Exports issue;
    issue.Open().Op(23).LastHandle().Put(2).Put(0);
    // Twenty-four answers, all empty except the last, which carries the 128-byte chunk.
    for (int i = 0; i < 24; ++i) {
        issue.Ok(i == 23 ? chunk : Bytes{});
    }
    Write(corpus / "exports_issuing" / "init-card", issue.bytes());
    Exports write;
    // One user certificate followed by four empty DER entries, each just a zero length.
    write.Open().Op(24).LastHandle().Der(user).Der({}).Der({}).Der({}).Der({}).Put(4).Put(
        Text("info"));
    write.Put(1).Put(test::H("5545434F44453031")).Put(0).Put(0).Put(1).Put(0);
    // Thirty empty answers.
    for (int i = 0; i < 30; ++i) {
        write.Ok();
    }
    Write(corpus / "exports_issuing" / "write-card", write.bytes());
    Exports decrypt;
    // A 128-byte chunk goes in as input, and the third answer returns a chunk of the same size.
    decrypt.Open().Op(24).Put(0).Put(1).Put(chunk).Put(2).LastHandle().Ok().Ok().Ok(chunk);
    Write(corpus / "exports_token" / "decrypt", decrypt.bytes());
    Exports encrypt;
    encrypt.Open()
        .Op(23)
        .Put(1)
        .Put(Bytes(128, 0xC5))
        .Put(5)
        .Put(Text("hello"))
        .Put(2)
        .LastHandle();
    // A single 120-byte answer follows the encrypt request on the last handle.
    encrypt.Ok(Bytes(120, 0x11));
    Write(corpus / "exports_token" / "encrypt", encrypt.bytes());
    return 0;
}
