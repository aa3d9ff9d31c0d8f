// What the fault sweep and the misuse sweep share: both editions loaded as an application loads
// them, over the faulty reader double (tests/doubles/faulty_reader) in front of the real reader
// libraries and their virtual cards; card templates issued once per test program and put back
// before each run; the documented result codes of each export; and the check that a card is
// still fit for use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "faulty_reader.h"
#include "product.h"

namespace tessera::test::sweep {

inline constexpr uint8_t kDefaultPin[8] = {'6', '4', '9', '7', '2', '0', '5', '3'};
inline constexpr uint8_t kOtherPin[8] = {'1', '1', '2', '2', '3', '3', '4', '4'};
inline constexpr uint8_t kUnlockCode[8] = {'U', 'N', 'L', 'O', 'C', 'K', '4', '2'};
inline constexpr char kIssuerCode[] = "ISSUER01";
inline constexpr char kHolder[] = "Sweep Holder";
inline constexpr uint32_t kPort = 1;

const Api& Issuing();
const Api& Token();
const Api& EditionApi(Edition edition);
const char* Name(Edition edition);

// One copy of the faulty reader double, reached through its control exports.
class Faulty {
  public:
    explicit Faulty(const char* stem);
    void Arm(int32_t mode, uint32_t step) const { arm_(mode, step); }
    void Disarm() const { arm_(FAULTY_NONE, 0); }
    uint32_t Exchanges() const { return exchanges_(); }
    bool Fired() const { return fired_() != 0; }

  private:
    decltype(&FaultyReader_Arm) arm_ = nullptr;
    decltype(&FaultyReader_Exchanges) exchanges_ = nullptr;
    decltype(&FaultyReader_Fired) fired_ = nullptr;
};

// The copy an edition talks to on a virtual card: libtessera.so for the issuing edition (its
// load-time link), libOrrinUsbToken.so for the token edition (the first it tries, and one that
// serves the virtual card).
const Faulty& ReaderOf(Edition edition);
void DisarmAll();

// The card on COM1 as it stood after one step of issuing.  Made once per test program by the
// issuing edition; Restore copies the template over the card file, with no handle open on it.
enum class Template { kBlank, kPrepared, kIssued };

struct Cards {
    Bytes public_key;   // DER RSAPublicKey (140 bytes) of the prepared and issued templates
    Bytes certificate;  // certified for that key; written by the issued template
    Bytes modulus() const { return Bytes(public_key.begin() + 7, public_key.begin() + 135); }
};
// Makes the templates (first call) for a card of the edition's kind: a reader card for the
// issuing edition, a USB token for the token edition.
const Cards& Templates(Edition edition);
void Restore(Edition edition, Template which);
// The folder of the card files.  A child process given it in kChildCardDirectory (and as
// TESSERA_CARD_DIR) works on its parent's cards and makes no templates of its own.
std::string CardFolder();
inline constexpr char kChildCardDirectory[] = "TESSERA_SWEEP_CARD_DIR";

// The DER objects and text the sweeps personalise cards with.
struct Objects {
    Bytes object_1004;
    Bytes object_1006;
    Bytes object_1002;
    Bytes object_1005;
};
const Objects& PersonalisationObjects();
int32_t WriteCard(const Api& api, int32_t handle, const Bytes& certificate);

// A result a family documents: listed for the export, and a sentence in Tessera_Results.h.
struct Documented {
    int32_t family;
    std::vector<int32_t> codes;  // failure codes of the export
    bool status_words = false;   // the export passes a refused reset's status word on
    bool base_codes = false;     // the export passes the base library's negative codes on
    bool Contains(int32_t code) const;
};
// Codes `first`..`last` in steps of 10 (610..640, 180..250).
std::vector<int32_t> Range(int32_t first, int32_t last);
std::vector<int32_t> Join(std::initializer_list<std::vector<int32_t>> parts);

// value^65537 mod n as many bytes as the modulus, with libgcrypt; empty when value is not below n.
Bytes PublicOperation(const Bytes& modulus, const Bytes& value);
// sig^65537 mod n is the PKCS #1 v1.5 block of `digest`: checked with libgcrypt, not the product.
bool SignatureMatches(const Bytes& modulus, const Bytes& digest, const Bytes& signature);

// Opens COM1 with InitEnv1 and Reset1; 0 when either fails.
int32_t OpenCard(const Api& api);

// The card on COM1 is fit for use: it opens, the PIN verifies (`pins` in turn, every one but
// the last allowed to be refused), it signs a digest whose signature checks out under
// `public_key`, and its certificate reads back as `certificate`.  Leaves no handle open.
void ExpectUsable(const Api& api, const Bytes& public_key, const Bytes& certificate,
                  std::initializer_list<const uint8_t*> pins = {kDefaultPin});

// Takes the card on COM1 from wherever an interrupted issuing left it to an issued card, as an
// operator would: WriteCard1 again when `try_write_first`, else (or when that fails) InitCard1
// without an issuer code, with it when the card asks for one (130), after FormatCard1 when the
// card refuses to be prepared again; then WriteCard1.  Returns the new public key.
Bytes IssueAgain(bool try_write_first, const Bytes& public_key);

}  // namespace tessera::test::sweep
