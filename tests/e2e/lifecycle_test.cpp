// The whole life of a card on the virtual card, through both editions as an application uses
// them: issue a blank card, certify its key with a CA, personalise it, then use every export
// that applies; re-issue it; do the same for a USB token with the token edition.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pki.h"
#include "product.h"

namespace tessera::test {
namespace {

const uint8_t kDefaultPin[8] = {'6', '4', '9', '7', '2', '0', '5', '3'};
const uint8_t kUnlock[8] = {'U', 'N', 'L', 'O', 'C', 'K', '4', '2'};
const char* kCardInfo = "Tessera lifecycle card";

std::string BuildDir() {
    const char* dir = std::getenv("TESSERA_BUILD_DIR");
    return dir != nullptr ? dir : "build";
}

const Api& Issuing() {
    static const Api api =
        LoadEdition(BuildDir() + "/issuing/" + LibraryFileName("Tessera_Dozadu1"));
    return api;
}

const Api& Token() {
    static const Api api = LoadEdition(BuildDir() + "/token/" + LibraryFileName("Tessera_Dozadu1"));
    return api;
}

// Card files and the CA file live in fresh folders of this test program.
class Environment {
  public:
    static Environment& Get() {
        static Environment environment;
        return environment;
    }
    std::string card_dir;
    std::string system_dir;

    void NewCard(int port, const std::string& options) const {
        const std::string command = BuildDir() + "/card/tessera-card new " + card_dir + "/COM" +
                                    std::to_string(port) + ".card --force " + options;
        ASSERT_EQ(RunCommand(command), 0) << command;
    }

  private:
    Environment() {
        const char* given = std::getenv("TESSERA_E2E_CARD_DIR");
        card_dir = given != nullptr ? given : TempDir("cards");
        std::filesystem::create_directories(card_dir);
        system_dir = CaFileDirectory();
        setenv("TESSERA_CARD_DIR", card_dir.c_str(), 1);
        // The PC/SC run sets TESSERA_E2E_READER=pcsc and serves the card files to pcscd.
        if (const char* reader = std::getenv("TESSERA_E2E_READER")) {
            setenv("TESSERA_READER", reader, 1);
        } else {
            unsetenv("TESSERA_READER");
        }
        WriteFile(system_dir + "/casign.cer", TestPki::Get().ca_der);
    }
};

struct IssuedCard {
    Bytes public_key;  // DER RSAPublicKey, 140 bytes
    Bytes certificate;
};

// Issues the card on `port` with the issuing edition: initialise, certify, personalise.
IssuedCard Issue(int port, const char* issuer_code, const std::string& holder) {
    const Api& api = Issuing();
    IssuedCard card;
    int32_t handle = 0;
    EXPECT_EQ(api.InitEnv1(static_cast<uint32_t>(port), &handle), 0);
    card.public_key.assign(140, 0);
    uint32_t length = 0;
    EXPECT_EQ(api.InitCard1(handle, card.public_key.data(), &length, issuer_code), 0);
    EXPECT_EQ(length, 140u);
    card.certificate = TestPki::Get().IssueForKey(holder, SpkiFromDerPublicKey(card.public_key));
    Bytes object_1004 = Hex("308200C4");
    object_1004.resize(200, 0x44);
    const Bytes object_1006 = Hex("3003020101");
    const Bytes object_1002 = Hex("3003020102");
    const Bytes object_1005 = Hex("3003020105");
    EXPECT_EQ(
        api.WriteCard1(handle, card.certificate.data(), object_1006.data(), object_1002.data(),
                       object_1005.data(), object_1004.data(), 0, 0, kCardInfo, 0, kUnlock),
        0);
    EXPECT_EQ(api.ClearEnv1(&handle), 0);
    return card;
}

// Signs with the card and checks the signature with the library and without it (openssl, or
// libgcrypt on Windows).
void SignAndVerify(const Api& api, int32_t handle, const Bytes& key_for_edition, const Bytes& spki,
                   const uint8_t* pin) {
    const Bytes data = RandomBytes(4000);
    Bytes signature(128, 0);
    uint32_t length = 128;
    ASSERT_EQ(api.SignProc1(handle, 0, data.data(), static_cast<uint32_t>(data.size()),
                            signature.data(), &length, pin),
              0);
    ASSERT_EQ(length, 128u);
    EXPECT_EQ(
        api.VerifyProc1(0, 0, key_for_edition.data(), static_cast<uint32_t>(key_for_edition.size()),
                        data.data(), static_cast<uint32_t>(data.size()), signature.data(), 128),
        0);
    EXPECT_TRUE(VerifiedElsewhere(spki, data, signature));
    // The same digest signed directly gives the same signature (PKCS #1 v1.5 is deterministic).
    const Bytes digest = Sha1(data);
    Bytes again(128, 0);
    length = 128;
    ASSERT_EQ(api.SignDigest1(handle, 0, digest.data(), 20, again.data(), &length, pin), 0);
    EXPECT_EQ(ToHex(again), ToHex(signature));
}

TEST(Lifecycle, ReaderCardFromBlankToReissued) {
    const Environment& env = Environment::Get();
    env.NewCard(1, "--kind reader --issuer-code ISSUER01");
    const IssuedCard card = Issue(1, "", "Reader Card Holder");
    const Api& api = Issuing();
    const Bytes spki = SpkiFromDerPublicKey(card.public_key);

    EXPECT_EQ(api.IdentifyCard1(1), 100);
    int32_t handle = 0;
    ASSERT_EQ(api.InitEnv1(1, &handle), 0);
    ASSERT_EQ(api.Reset1(handle), 0);
    EXPECT_EQ(api.LocalVerify1(handle), 0);
    EXPECT_EQ(api.VerifyPin1(handle, 0, kDefaultPin, 0), 0);
    SignAndVerify(api, handle, card.public_key, spki, kDefaultPin);

    // The certificate reads back byte for byte, and its key is the card's.
    Bytes cert(2048, 0);
    uint32_t cert_length = 0;
    ASSERT_EQ(api.GetSignCert1(handle, cert.data(), &cert_length), 0);
    cert.resize(cert_length);
    EXPECT_EQ(ToHex(cert), ToHex(card.certificate));
    Bytes key(2000, 0);
    uint32_t key_length = 2000;
    ASSERT_EQ(api.UsrPubKey1(cert.data(), key.data(), &key_length), 0);
    key.resize(key_length);
    EXPECT_EQ(ToHex(key), ToHex(card.public_key));
    EXPECT_EQ(api.CertVerified1(0, cert_length, cert.data(), nullptr), 0);

    // Card information: the record's length byte counts the certificate's common name, so that
    // is what reads back; the text written after it stays on the card.
    Bytes info(200, 0);
    uint32_t info_length = 0;
    ASSERT_EQ(api.GetCardInfo1(handle, info.data(), &info_length), 0);
    EXPECT_EQ(std::string(info.begin(), info.begin() + info_length), "Reader Card Holder");

    Bytes r1(16), r2(16);
    const uint32_t n = 16;
    ASSERT_EQ(api.GetRanum1(handle, r1.data(), &n), 0);
    ASSERT_EQ(api.GetRanum1(handle, r2.data(), &n), 0);
    EXPECT_NE(ToHex(r1), ToHex(r2));

    // PIN change, then the new PIN works and the old does not.
    const uint8_t new_pin[8] = {'1', '1', '2', '2', '3', '3', '4', '4'};
    ASSERT_EQ(api.ChangeUsePin1(handle, kDefaultPin, new_pin), 0);
    EXPECT_EQ(api.VerifyPin1(handle, 0, new_pin, 0), 0);
    EXPECT_EQ(api.VerifyPin1(handle, 0, kDefaultPin, 0), 3);

    // Three wrong PINs block it; the unlock code frees it with a PIN of its choice.
    ASSERT_EQ(api.VerifyPin1(handle, 0, new_pin, 0), 0);
    EXPECT_EQ(api.VerifyPin1(handle, 0, kDefaultPin, 0), 3);
    EXPECT_EQ(api.VerifyPin1(handle, 0, kDefaultPin, 0), 3);
    EXPECT_EQ(api.VerifyPin1(handle, 0, kDefaultPin, 0), 9);
    EXPECT_EQ(api.VerifyPin1(handle, 0, new_pin, 0), 9) << "blocked even for the right PIN";
    const uint8_t wrong_code[8] = {};
    EXPECT_EQ(api.UnlockPin1(handle, wrong_code, kDefaultPin), 120);
    ASSERT_EQ(api.UnlockPin1(handle, kUnlock, kDefaultPin), 0);
    EXPECT_EQ(api.VerifyPin1(handle, 0, kDefaultPin, 0), 0);
    EXPECT_EQ(api.ClearEnv1(&handle), 0);

    // Re-issue through the issued-card branch, with the card's issuer code.
    const IssuedCard again = Issue(1, "ISSUER01", "Reader Card Holder");
    EXPECT_NE(ToHex(again.public_key), ToHex(card.public_key)) << "a new key pair";
    ASSERT_EQ(api.InitEnv1(1, &handle), 0);
    SignAndVerify(api, handle, again.public_key, SpkiFromDerPublicKey(again.public_key),
                  kDefaultPin);
    EXPECT_EQ(api.ClearEnv1(&handle), 0);

    // A wrong issuer code is refused.
    ASSERT_EQ(api.InitEnv1(1, &handle), 0);
    Bytes pk(140);
    uint32_t pk_length = 0;
    EXPECT_EQ(api.InitCard1(handle, pk.data(), &pk_length, "WRONG001"), 90);
    EXPECT_EQ(api.ClearEnv1(&handle), 0);
}

TEST(Lifecycle, UsbTokenWithTheTokenEdition) {
    const Environment& env = Environment::Get();
    env.NewCard(2, "--kind token");
    const IssuedCard card = Issue(2, "", "Token Holder");
    const Api& api = Token();
    ASSERT_NE(api.RsaEncrypt1, nullptr);

    EXPECT_EQ(api.IdentifyCard1(2), 200);
    int32_t handle = 0;
    ASSERT_EQ(api.InitEnv1(2, &handle), 0);
    ASSERT_EQ(api.Reset1(handle), 0);

    Bytes cert(2048, 0);
    uint32_t cert_length = 0;
    ASSERT_EQ(api.GetSignCert1(handle, cert.data(), &cert_length), 0);
    cert.resize(cert_length);
    EXPECT_EQ(ToHex(cert), ToHex(card.certificate));
    Bytes modulus(2000, 0);
    uint32_t modulus_length = 2000;
    ASSERT_EQ(api.UsrPubKey1(cert.data(), modulus.data(), &modulus_length), 0);
    modulus.resize(modulus_length);
    EXPECT_EQ(ToHex(modulus),
              ToHex(Bytes(card.public_key.begin() + 7, card.public_key.begin() + 135)));
    EXPECT_EQ(api.CertVerified1(0, cert_length, cert.data(), nullptr), 0);

    SignAndVerify(api, handle, modulus, SpkiFromDerPublicKey(card.public_key), kDefaultPin);
    const Bytes data = RandomBytes(99);
    const Bytes digest = Sha1(data);
    Bytes signature(128, 0);
    uint32_t length = 128;
    ASSERT_EQ(api.SignNoHash1(handle, 0, digest.data(), 20, signature.data(), &length, kDefaultPin),
              0);
    EXPECT_EQ(
        api.VerifyNoHash1(0, 0, modulus.data(), 128, digest.data(), 20, signature.data(), 128), 0);

    // Encrypt under the card's key on the host, decrypt on the card.
    for (size_t n : {size_t{1}, size_t{48}, size_t{117}}) {
        const Bytes plaintext = RandomBytes(n);
        Bytes ciphertext(128, 0);
        uint32_t ciphertext_length = 128;
        ASSERT_EQ(api.RsaEncrypt1(modulus.data(), plaintext.data(), static_cast<uint32_t>(n),
                                  ciphertext.data(), &ciphertext_length, handle),
                  0);
        Bytes out(128, 0);
        uint32_t out_length = 128;
        ASSERT_EQ(api.RsaDecrypt1(0, ciphertext.data(), 128, out.data(), &out_length, handle), 0);
        out.resize(out_length);
        EXPECT_EQ(ToHex(out), ToHex(plaintext));
    }

    const uint8_t new_pin[8] = {'9', '8', '7', '6', '5', '4', '3', '2'};
    ASSERT_EQ(api.ChangeUsePin1(handle, kDefaultPin, new_pin), 0);
    EXPECT_EQ(api.VerifyPin1(handle, 0, new_pin, 0), 0);
    EXPECT_EQ(api.ClearEnv1(&handle), 0);
}

// The certificate on the card behind `handle`.
Bytes CardCertificate(const Api& api, int32_t handle) {
    Bytes cert(2048, 0);
    uint32_t length = 0;
    EXPECT_EQ(api.GetSignCert1(handle, cert.data(), &length), 0);
    cert.resize(length);
    return cert;
}

// A handle reaches the card it was opened on, whatever fails or closes on other ports.
TEST(Handles, AFailedOpenLeavesOpenHandlesOnTheirCards) {
    const Environment& env = Environment::Get();
    env.NewCard(1, "--kind token");
    env.NewCard(2, "--kind token");
    std::filesystem::remove(env.card_dir + "/COM3.card");
    const IssuedCard a = Issue(1, "", "Holder A");
    const IssuedCard b = Issue(2, "", "Holder B");
    const Api& api = Token();
    int32_t handle_a = 0;
    int32_t handle_none = 0;
    int32_t handle_b = 0;
    ASSERT_EQ(api.InitEnv1(1, &handle_a), 0);
    ASSERT_EQ(api.InitEnv1(3, &handle_none), 2) << "no card on COM3";
    ASSERT_EQ(api.InitEnv1(2, &handle_b), 0);
    EXPECT_NE(handle_a, handle_b);
    EXPECT_EQ(ToHex(CardCertificate(api, handle_a)), ToHex(a.certificate));
    EXPECT_EQ(ToHex(CardCertificate(api, handle_b)), ToHex(b.certificate));

    // Wrong PINs on A block A's PIN, and only A's.
    const uint8_t wrong[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    EXPECT_EQ(api.VerifyPin1(handle_a, 0, wrong, 0), 3);
    EXPECT_EQ(api.VerifyPin1(handle_a, 0, wrong, 0), 3);
    EXPECT_EQ(api.VerifyPin1(handle_a, 0, wrong, 0), 9) << "the third wrong PIN blocks it";
    EXPECT_EQ(api.VerifyPin1(handle_a, 0, kDefaultPin, 0), 9);
    EXPECT_EQ(api.VerifyPin1(handle_b, 0, kDefaultPin, 0), 0);
    EXPECT_EQ(api.ClearEnv1(&handle_a), 0);
    EXPECT_EQ(api.ClearEnv1(&handle_b), 0);
}

// Identifying a card or closing a handle on one port never strands the handles of others: the
// reader library's own handles are closed every round and never run out.
TEST(Handles, IdentifyAndCloseOnOtherPortsLeaveOpenHandlesWorking) {
    const Environment& env = Environment::Get();
    env.NewCard(1, "--kind token");
    env.NewCard(2, "--kind token");
    const Api& api = Token();
    int32_t kept = 0;
    ASSERT_EQ(api.InitEnv1(2, &kept), 0);
    for (int round = 0; round < 1000; ++round) {
        int32_t handle = 0;
        ASSERT_EQ(api.InitEnv1(1, &handle), 0) << "round " << round;
        ASSERT_EQ(api.IdentifyCard1(2), 200) << "round " << round;
        ASSERT_EQ(api.ClearEnv1(&handle), 0) << "round " << round;
    }
    Bytes random(8);
    const uint32_t n = 8;
    EXPECT_EQ(api.GetRanum1(kept, random.data(), &n), 0);
    EXPECT_EQ(api.ClearEnv1(&kept), 0);
    EXPECT_EQ(api.ClearEnv1(&kept), 740) << "closed handles reach nothing";
}

// Threads on different handles: two cards issued at once each get the keys of their own card,
// and PIN changes, signatures and certificate reads on four cards at once all succeed.
TEST(Handles, ThreadsEachWithTheirOwnCard) {
    const Environment& env = Environment::Get();
    for (int port = 1; port <= 4; ++port) {
        env.NewCard(port, "--kind token");
    }
    IssuedCard cards[5];
    {
        std::vector<std::thread> issuers;
        for (int port = 1; port <= 4; ++port) {
            issuers.emplace_back([&cards, port] {
                cards[port] = Issue(port, "", "Holder " + std::to_string(port));
            });
        }
        for (auto& t : issuers) {
            t.join();
        }
    }
    const Api& api = Token();
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int port = 1; port <= 4; ++port) {
        workers.emplace_back([&, port] {
            int32_t handle = 0;
            if (api.InitEnv1(static_cast<uint32_t>(port), &handle) != 0) {
                ++failures;
                return;
            }
            const uint8_t other[8] = {'5', '5', '5', '5', '6', '6', '6', '6'};
            for (int i = 0; i < 10; ++i) {
                const uint8_t* from = i % 2 == 0 ? kDefaultPin : other;
                const uint8_t* to = i % 2 == 0 ? other : kDefaultPin;
                failures += api.ChangeUsePin1(handle, from, to) != 0;
                failures += CardCertificate(api, handle) != cards[port].certificate;
                const Bytes digest = Sha1(RandomBytes(32));
                Bytes signature(128);
                uint32_t length = 128;
                failures += api.SignDigest1(handle, 0, digest.data(), 20, signature.data(), &length,
                                            to) != 0;
                const Bytes modulus(cards[port].public_key.begin() + 7,
                                    cards[port].public_key.begin() + 135);
                failures += api.VerifyNoHash1(0, 0, modulus.data(), 128, digest.data(), 20,
                                              signature.data(), 128) != 0;
            }
            failures += api.ClearEnv1(&handle) != 0;
        });
    }
    for (auto& t : workers) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// Two processes: the first issues a card into TESSERA_E2E_CARD_DIR, the second uses it.
TEST(Persist, IssueCard) {
    const Environment& env = Environment::Get();
    env.NewCard(3, "--kind reader");
    const IssuedCard card = Issue(3, "", "Persistent Holder");
    // Not "COM3.cert": on Windows that name is the serial port.
    WriteFile(env.card_dir + "/certificate-of-COM3.der", card.certificate);
}

TEST(Persist, UseCardInAnotherProcess) {
    const Environment& env = Environment::Get();
    const Bytes expected = ReadFile(env.card_dir + "/certificate-of-COM3.der");
    ASSERT_FALSE(expected.empty()) << "the issuing process left no card";
    const Api& api = Issuing();
    int32_t handle = 0;
    ASSERT_EQ(api.InitEnv1(3, &handle), 0);
    Bytes cert(2048, 0);
    uint32_t length = 0;
    ASSERT_EQ(api.GetSignCert1(handle, cert.data(), &length), 0);
    cert.resize(length);
    EXPECT_EQ(ToHex(cert), ToHex(expected));
    Bytes key(200);
    uint32_t key_length = 200;
    ASSERT_EQ(api.UsrPubKey1(cert.data(), key.data(), &key_length), 0);
    key.resize(key_length);
    SignAndVerify(api, handle, key, SpkiFromDerPublicKey(key), kDefaultPin);
    EXPECT_EQ(api.ClearEnv1(&handle), 0);
}

}  // namespace
}  // namespace tessera::test
