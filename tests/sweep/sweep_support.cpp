/*
 * Supports the fault and misuse sweeps by loading each edition once over two faulty reader
 * doubles, keeping card files in a per-process folder, and issuing three card templates per
 * edition that Restore copies back over the card file. Environment::Get must run before anything
 * touches a card or an edition: it picks the card folder, sets TESSERA_CARD_DIR and writes the CA
 * certificate. LoadedEdition loads both doubles before either edition, and Templates makes each
 * edition's templates on first use, overwriting the current card. The remaining helpers open the
 * card, check result codes against documented lists, and verify signatures with libgcrypt.
 */
#include "sweep_support.h"

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "Tessera_Results.h"
#include "pki.h"

namespace tessera::test::sweep {
namespace {

namespace fs = std::filesystem;

// Falls back to the relative folder "build" when TESSERA_BUILD_DIR is unset.
std::string BuildDir() {
    const char* dir = std::getenv("TESSERA_BUILD_DIR");
    return dir != nullptr ? dir : "build";
}

// Card files change with nearly every command and each change is synced to the device; in
// memory (/dev/shm) the thousands of runs of a sweep do not wait on a disk.
std::string CardDirectory() {
    std::error_code error;
    if (fs::is_directory("/dev/shm", error)) {
        std::string pattern = "/dev/shm/tessera-sweep-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so pattern then names the created folder.
        if (mkdtemp(pattern.data()) != nullptr) {
            static std::vector<std::string> made;
            // Only the first created folder registers the exit handler; later folders join the
            // same list, and the handler removes them all.
            if (made.empty()) {
                std::atexit([] {
                    for (const std::string& dir : made) {
                        std::error_code ignored;
                        fs::remove_all(dir, ignored);
                    }
                });
            }
            made.push_back(pattern);
            return pattern;
        }
    }
    // Reached when /dev/shm is missing or mkdtemp fails.
    return TempDir("sweep-cards");
}

// Process-wide singleton, built on the first Get; its constructor's side effects happen exactly
// once.
struct Environment {
    std::string card_dir;

    static Environment& Get() {
        static Environment environment;
        return environment;
    }

    // With kPort 1 this is "<card_dir>/COM1.card".
    std::string CardFile() const { return card_dir + "/COM" + std::to_string(kPort) + ".card"; }
    // For example, the token edition's kIssued template (value 2) is
    // "<card_dir>/template-token-2.card".
    std::string TemplateFile(Edition edition, Template which) const {
        return card_dir + "/template-" + Name(edition) + "-" +
               std::to_string(static_cast<int>(which)) + ".card";
    }

  private:
    Environment() {
        unsetenv("TESSERA_READER");
        unsetenv("TESSERA_TRACE");
        // A child process of a sweep works on its parent's cards.
        if (const char* given = std::getenv(kChildCardDirectory); given != nullptr) {
            card_dir = given;
            return;
        }
        card_dir = CardDirectory();
        // Overwrites any existing value so everything reading TESSERA_CARD_DIR uses this folder.
        setenv("TESSERA_CARD_DIR", card_dir.c_str(), 1);
        WriteFile(CaFileDirectory() + "/casign.cer", TestPki::Get().ca_der);
    }
};

// The doubles are loaded by path before either edition, so that the issuing edition's link to
// libtessera.so and the token edition's loads by name find them, and they stay loaded (with
// their counts) while the token edition binds and unbinds.
void* LoadDouble(const char* stem) {
    // A failed load aborts the whole process with the path and loader error instead of failing one
    // test.
    const std::string path = std::string(TESSERA_FAULTY_DIR) + "/" + LibraryFileName(stem);
    std::string error;
    void* handle = OpenLibrary(path, &error);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), error.c_str());
        std::abort();
    }
    return handle;
}

// Environment, then both doubles, then the edition: this order is what makes the edition find the
// already loaded doubles. Editions are cached by folder name; std::map nodes never move, so
// returned references stay valid.
const Api& LoadedEdition(const char* folder) {
    Environment::Get();
    ReaderOf(Edition::kIssuing);
    ReaderOf(Edition::kToken);
    static std::map<std::string, Api> editions;
    auto it = editions.find(folder);
    if (it == editions.end()) {
        it = editions
                 .emplace(folder, LoadEdition(BuildDir() + "/" + folder + "/" +
                                              LibraryFileName("Tessera_Dozadu1")))
                 .first;
    }
    return it->second;
}

void NewCard(Edition edition) {
    // For the issuing edition this runs "<build>/card/tessera-card new <card_dir>/COM1.card
    // --force --kind reader --issuer-code ISSUER01".
    const std::string command = BuildDir() + "/card/tessera-card new " +
                                Environment::Get().CardFile() + " --force --kind " +
                                (edition == Edition::kToken ? "token" : "reader") +
                                " --issuer-code " + kIssuerCode;
    // ASSERT_EQ returns only from NewCard; MakeTemplates continues even when it fails.
    ASSERT_EQ(RunCommand(command), 0) << command;
}

void SaveTemplate(Edition edition, Template which) {
    const Environment& env = Environment::Get();
    fs::copy_file(env.CardFile(), env.TemplateFile(edition, which),
                  fs::copy_options::overwrite_existing);
}

// Always issues through the issuing edition, even for the token kind. It saves the card after each
// step: new card (blank), InitCard1 with no issuer code (prepared), WriteCard1 (issued). DisarmAll
// first keeps an armed fault from hitting template making.
Cards MakeTemplates(Edition edition) {
    DisarmAll();
    Cards cards;
    NewCard(edition);
    SaveTemplate(edition, Template::kBlank);
    const Api& api = Issuing();
    int32_t handle = 0;
    EXPECT_EQ(api.InitEnv1(kPort, &handle), 0);
    cards.public_key.assign(140, 0);
    uint32_t length = 0;
    EXPECT_EQ(api.InitCard1(handle, cards.public_key.data(), &length, ""), 0);
    EXPECT_EQ(length, 140u);
    EXPECT_EQ(api.ClearEnv1(&handle), 0);
    SaveTemplate(edition, Template::kPrepared);
    // The certificate is issued for the key InitCard1 just returned, converted to a
    // SubjectPublicKeyInfo.
    cards.certificate = TestPki::Get().IssueForKey(kHolder, SpkiFromDerPublicKey(cards.public_key));
    EXPECT_EQ(api.InitEnv1(kPort, &handle), 0);
    EXPECT_EQ(WriteCard(api, handle, cards.certificate), 0);
    EXPECT_EQ(api.ClearEnv1(&handle), 0);
    SaveTemplate(edition, Template::kIssued);
    return cards;
}

}  // namespace

const Api& Issuing() {
    return LoadedEdition("issuing");
}

const Api& Token() {
    return LoadedEdition("token");
}

const Api& EditionApi(Edition edition) {
    return edition == Edition::kToken ? Token() : Issuing();
}

const char* Name(Edition edition) {
    return edition == Edition::kToken ? "token" : "issuing";
}

// bind copies the looked-up address into each function pointer slot with memcpy; a missing export
// aborts the process.
Faulty::Faulty(const char* stem) {
    void* handle = LoadDouble(stem);
    const auto bind = [handle](auto* slot, const char* name) {
        void* address = FindSymbol(handle, name);
        if (address == nullptr) {
            std::fprintf(stderr, "the faulty reader double lacks %s\n", name);
            std::abort();
        }
        std::memcpy(slot, &address, sizeof address);
    };
    bind(&arm_, "FaultyReader_Arm");
    bind(&exchanges_, "FaultyReader_Exchanges");
    bind(&fired_, "FaultyReader_Fired");
}

// Each double is loaded once, on the first call, and stays loaded for the rest of the process.
const Faulty& ReaderOf(Edition edition) {
    static const Faulty reader("tessera");
    static const Faulty usb_token("OrrinUsbToken");
    return edition == Edition::kToken ? usb_token : reader;
}

void DisarmAll() {
    ReaderOf(Edition::kIssuing).Disarm();
    ReaderOf(Edition::kToken).Disarm();
}

// The first call per edition makes the templates, which overwrites the current card file; later
// calls return the cached keys and certificate.
const Cards& Templates(Edition edition) {
    static std::map<Edition, Cards> made;
    auto it = made.find(edition);
    if (it == made.end()) {
        it = made.emplace(edition, MakeTemplates(edition)).first;
    }
    return it->second;
}

std::string CardFolder() {
    return Environment::Get().card_dir;
}

void Restore(Edition edition, Template which) {
    // Ensures the template files exist before copying.
    Templates(edition);
    const Environment& env = Environment::Get();
    fs::copy_file(env.TemplateFile(edition, which), env.CardFile(),
                  fs::copy_options::overwrite_existing);
}

const Objects& PersonalisationObjects() {
    // object_1004 starts with a DER SEQUENCE header announcing 0xC4 = 196 content bytes; padding
    // with 0x44 to 200 bytes gives 4 + 196, a complete object.
    static const Objects objects = [] {
        Objects o;
        o.object_1004 = Hex("308200C4");
        o.object_1004.resize(200, 0x44);
        o.object_1006 = Hex("3003020101");
        o.object_1002 = Hex("3003020102");
        o.object_1005 = Hex("3003020105");
        return o;
    }();
    return objects;
}

int32_t WriteCard(const Api& api, int32_t handle, const Bytes& certificate) {
    const Objects& o = PersonalisationObjects();
    return api.WriteCard1(handle, certificate.data(), o.object_1006.data(), o.object_1002.data(),
                          o.object_1005.data(), o.object_1004.data(), 0, 0, "sweep card", 0,
                          kUnlockCode);
}

// TESSERA_OK never counts. A code must be listed (explicitly, in the status word range when
// status_words is set, or in [TESSERA_BASE_E_INTERNAL, 0) when base_codes is set) and must also
// have an entry for the family in Tessera_ResultFind.
bool Documented::Contains(int32_t code) const {
    if (code == TESSERA_OK) {
        return false;
    }
    const bool listed =
        std::find(codes.begin(), codes.end(), code) != codes.end() ||
        (status_words && code >= TESSERA_STATUS_WORD_FIRST && code <= TESSERA_STATUS_WORD_LAST) ||
        (base_codes && code >= TESSERA_BASE_E_INTERNAL && code < 0);
    return listed && Tessera_ResultFind(family, code) != nullptr;
}

// Range(610, 640) gives 610, 620, 630, 640. When last is not on the step it stops at the last
// value below it, and first greater than last gives an empty list.
std::vector<int32_t> Range(int32_t first, int32_t last) {
    std::vector<int32_t> codes;
    for (int32_t code = first; code <= last; code += 10) {
        codes.push_back(code);
    }
    return codes;
}

std::vector<int32_t> Join(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Both inputs are read as unsigned big-endian integers. The result is left-padded with zeros to
// the modulus length: a 127-byte result from a 128-byte modulus gets one leading zero. A scan or
// print failure, or a value not below n, yields empty.
Bytes PublicOperation(const Bytes& modulus, const Bytes& value) {
    gcry_mpi_t n = nullptr;
    gcry_mpi_t x = nullptr;
    Bytes out;
    if (gcry_mpi_scan(&n, GCRYMPI_FMT_USG, modulus.data(), modulus.size(), nullptr) == 0 &&
        gcry_mpi_scan(&x, GCRYMPI_FMT_USG, value.data(), value.size(), nullptr) == 0 &&
        gcry_mpi_cmp(x, n) < 0) {
        gcry_mpi_t e = gcry_mpi_set_ui(nullptr, 65537);
        gcry_mpi_t m = gcry_mpi_new(1024);
        gcry_mpi_powm(m, x, e, n);
        Bytes raw(modulus.size(), 0);
        size_t written = 0;
        if (gcry_mpi_print(GCRYMPI_FMT_USG, raw.data(), raw.size(), &written, m) == 0) {
            out.assign(modulus.size() - written, 0);
            out.insert(out.end(), raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(written));
        }
        gcry_mpi_release(e);
        gcry_mpi_release(m);
    }
    gcry_mpi_release(n);
    gcry_mpi_release(x);
    return out;
}

// Only 128-byte moduli and signatures are accepted; an empty PublicOperation result never equals
// the expected block.
bool SignatureMatches(const Bytes& modulus, const Bytes& digest, const Bytes& signature) {
    return modulus.size() == 128 && signature.size() == 128 &&
           PublicOperation(modulus, signature) == SignatureBlock(digest);
}

// Callers treat handle 0 as failure. On failure any handle already obtained is cleared, and a
// non-fatal failure is recorded.
int32_t OpenCard(const Api& api) {
    int32_t handle = 0;
    const int32_t opened = api.InitEnv1(kPort, &handle);
    if (opened != 0 || api.Reset1(handle) != 0) {
        if (handle != 0) {
            api.ClearEnv1(&handle);
        }
        ADD_FAILURE() << "the card would not open again (InitEnv1 " << opened << ")";
        return 0;
    }
    return handle;
}

void ExpectUsable(const Api& api, const Bytes& public_key, const Bytes& certificate,
                  std::initializer_list<const uint8_t*> pins) {
    int32_t handle = OpenCard(api);
    if (handle == 0) {
        return;
    }
    // Every refused PIN must be TESSERA_E_PIN_WRONG and not the last one. With pins {kOtherPin,
    // kDefaultPin}, a wrong first PIN passes since tried is 1 of 2.
    const uint8_t* pin = nullptr;
    size_t tried = 0;
    for (const uint8_t* candidate : pins) {
        ++tried;
        const int32_t verified = api.VerifyPin1(handle, 0, candidate, 0);
        if (verified == 0) {
            pin = candidate;
            break;
        }
        EXPECT_TRUE(verified == TESSERA_E_PIN_WRONG && tried < pins.size())
            << "the PIN is not accepted: " << verified;
    }
    if (pin != nullptr) {
        // A 20-byte SHA-1 digest of fresh random data, so each run signs something new.
        const Bytes digest = Sha1(RandomBytes(40));
        Bytes signature(128, 0);
        uint32_t length = 128;
        EXPECT_EQ(api.SignDigest1(handle, 0, digest.data(), 20, signature.data(), &length, pin), 0);
        EXPECT_EQ(length, 128u);
        // Bytes 7 to 134 of the 140-byte DER key are the modulus, the same slice as
        // Cards::modulus.
        EXPECT_TRUE(SignatureMatches(Bytes(public_key.begin() + 7, public_key.begin() + 135),
                                     digest, signature))
            << "the card's signature does not verify under its public key";
        Bytes cert(2048, 0);
        uint32_t cert_length = 0;
        EXPECT_EQ(api.GetSignCert1(handle, cert.data(), &cert_length), 0);
        // Clamps to the buffer in case the reported length exceeds 2048.
        cert.resize(std::min<size_t>(cert_length, cert.size()));
        EXPECT_TRUE(cert == certificate) << "the certificate does not read back";
    }
    EXPECT_EQ(api.ClearEnv1(&handle), 0);
}

// Returns empty when the card will not open. It returns public_key unchanged when a first
// WriteCard1 succeeds, since the key on the card did not change; otherwise it returns the key from
// the new InitCard1.
Bytes IssueAgain(bool try_write_first, const Bytes& public_key) {
    const Api& api = Issuing();
    const Bytes& certificate = Templates(Edition::kIssuing).certificate;
    int32_t handle = OpenCard(api);
    if (handle == 0) {
        return {};
    }
    if (try_write_first && WriteCard(api, handle, certificate) == 0) {
        EXPECT_EQ(api.ClearEnv1(&handle), 0);
        return public_key;
    }
    Bytes key(140, 0);
    uint32_t length = 0;
    // Retries with kIssuerCode only when the first InitCard1 reports TESSERA_E_ISSUER_CODE.
    const auto prepare = [&] {
        int32_t r = api.InitCard1(handle, key.data(), &length, "");
        if (r == TESSERA_E_ISSUER_CODE) {
            r = api.InitCard1(handle, key.data(), &length, kIssuerCode);
        }
        return r;
    };
    int32_t prepared = prepare();
    // Formats once and prepares once more; a second failure is only reported.
    if (prepared != 0) {
        EXPECT_EQ(api.FormatCard1(handle), 0) << "after InitCard1 gave " << prepared;
        prepared = prepare();
    }
    EXPECT_EQ(prepared, 0) << "the card cannot be prepared again";
    EXPECT_EQ(length, 140u);
    EXPECT_EQ(WriteCard(api, handle, certificate), 0) << "the card cannot be personalised again";
    EXPECT_EQ(api.ClearEnv1(&handle), 0);
    return key;
}

}  // namespace tessera::test::sweep
