// One fixed session with both editions on two virtual cards, printed line by line: what every
// export returned and the bytes it produced.  scripts/test-windows.sh runs it on Linux and under
// Wine on copies of the same card files with the same TESSERA_CARD_SEED and compares the output
// (and the reader traces): the Windows build must give the Linux build's results.
//
//   reference_session <issuing library> <token library> issue   blank COM1 (reader card) and
//                                                               COM2 (USB token) become issued
//                                                               cards; the CA's certificate goes
//                                                               to casign.cer in the card folder
//   reference_session <issuing library> <token library> use     the session, on issued cards
//
// The cards live in TESSERA_CARD_DIR; casign.cer must be where the product looks for it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pki.h"
#include "product.h"

namespace tessera::test {
namespace {

// Each PIN is eight ASCII digits with no terminator, passed as a raw 8-byte array; kPin is the
// right PIN throughout the session, and kUnlock is handed to WriteCard1 at issue and later to
// UnlockPin1.
const uint8_t kPin[8] = {'6', '4', '9', '7', '2', '0', '5', '3'};
const uint8_t kNewPin[8] = {'2', '4', '6', '8', '1', '3', '5', '7'};
const uint8_t kWrongPin[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
const uint8_t kUnlock[8] = {'U', 'N', 'L', 'O', 'C', 'K', '4', '2'};

// Prints the export's name padded to 28 columns, its result as a signed decimal, then a space and
// the bytes in hex only when there are any, so Line("Reset1", 0) prints just the name and 0; the
// two runs' outputs are compared line by line, so any change here changes both.
void Line(const char* what, int32_t result, const Bytes& bytes = {}) {
    std::printf("%-28s %d%s%s\n", what, result, bytes.empty() ? "" : " ", ToHex(bytes).c_str());
}

// Deterministic bytes, so both runs sign and encrypt the same input: with seed 3, byte 0 is 3,
// byte 1 is 10 and byte 8 is 3+56+1 = 60, each taken modulo 256 by the cast.
Bytes Data(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 3));
    }
    return out;
}

// Issues COM1 and then COM2, stopping with 1 at the first port that fails, so a failure on COM1
// leaves COM2 blank; casign.cer is written only once both ports are issued.
int Issue(const Api& issuing, const std::string& card_dir) {
    for (int port : {1, 2}) {
        int32_t handle = 0;
        if (issuing.InitEnv1(static_cast<uint32_t>(port), &handle) != 0) {
            std::fprintf(stderr, "COM%d: no blank card to issue\n", port);
            return 1;
        }
        // InitCard1 writes the card's new public key into this buffer, and the certificate below
        // is made for that key by the test CA.
        Bytes key(140, 0);
        uint32_t length = 0;
        const int32_t init = issuing.InitCard1(handle, key.data(), &length, "");
        const Bytes cert = TestPki::Get().IssueForKey(
            port == 1 ? "Reference Reader Card" : "Reference Token", SpkiFromDerPublicKey(key));
        // A SEQUENCE header announcing 0xC4 = 196 content bytes; padding with 0x44 up to 200 bytes
        // makes the length match, 4 + 196.
        Bytes object_1004 = Hex("308200C4");
        object_1004.resize(200, 0x44);
        const Bytes small = Hex("3003020101");
        const int32_t write =
            issuing.WriteCard1(handle, cert.data(), small.data(), small.data(), small.data(),
                               object_1004.data(), 0, 0, "reference card", 0, kUnlock);
        // The environment is cleared before the results are checked, so the handle is released on
        // failure too.
        issuing.ClearEnv1(&handle);
        if (init != 0 || write != 0) {
            std::fprintf(stderr, "COM%d: InitCard1 %d, WriteCard1 %d\n", port, init, write);
            return 1;
        }
    }
    WriteFile(card_dir + "/casign.cer", TestPki::Get().ca_der);
    return 0;
}

// What both editions share, on the card at `port`.
Bytes SharedSession(const Api& api, uint32_t port) {
    // IdentifyCard1 works on a port number and runs before any handle is open.
    Line("IdentifyCard1", api.IdentifyCard1(port));
    int32_t handle = 0;
    Line("InitEnv1", api.InitEnv1(port, &handle));
    Line("Reset1", api.Reset1(handle));
    Line("LocalVerify1", api.LocalVerify1(handle));
    Line("VerifyPin1 wrong", api.VerifyPin1(handle, 0, kWrongPin, 0));
    Line("VerifyPin1", api.VerifyPin1(handle, 0, kPin, 0));

    // The random bytes go into the output; they can match across runs only because both runs use
    // the same card seed.
    Bytes random(24);
    const uint32_t random_length = 24;
    Line("GetRanum1", api.GetRanum1(handle, random.data(), &random_length), random);
    Bytes info(200);
    uint32_t info_length = 0;
    const int32_t info_result = api.GetCardInfo1(handle, info.data(), &info_length);
    // On failure the reported length is not trusted and the line shows no data.
    info.resize(info_result == 0 ? info_length : 0);
    Line("GetCardInfo1", info_result, info);

    Bytes cert(2048);
    uint32_t cert_length = 0;
    const int32_t cert_result = api.GetSignCert1(handle, cert.data(), &cert_length);
    cert.resize(cert_result == 0 ? cert_length : 0);
    Line("GetSignCert1", cert_result, cert);
    Bytes key(2000);
    uint32_t key_length = 2000;
    const int32_t key_result = api.UsrPubKey1(cert.data(), key.data(), &key_length);
    key.resize(key_result == 0 ? key_length : 0);
    Line("GetUsrPubKey1", key_result, key);
    std::string valid_from;
    // Item 21 is the certificate's first valid time as 12 UTCTime characters; "200101000000"
    // becomes "20200101000000". If it is missing, valid_from stays empty and an empty time is
    // checked.
    for (int32_t item : {1, 2, 3, 4, 5, 21, 22}) {
        Bytes value(256);
        uint32_t value_length = 0;
        const int32_t result = api.CertInfo1(static_cast<uint32_t>(cert.size()), cert.data(), item,
                                             nullptr, &value_length, value.data());
        value.resize(result == 0 ? value_length : 0);
        Line(("GetCertInfo1 item " + std::to_string(item)).c_str(), result, value);
        if (item == 21 && value.size() == 12) {
            valid_from = "20" + std::string(value.begin(), value.end());  // UTCTime, 20xx
        }
    }
    // The certificate's first valid second, a date long before it and one long after.
    for (const std::string& time :
         {valid_from, std::string("20100101000000"), std::string("20600101000000")}) {
        Line(("GetCertVerified1 " + time).c_str(),
             api.CertVerified1(0, static_cast<uint32_t>(cert.size()), cert.data(), time.c_str()));
    }

    // Sizes 0, 1, 55, 64 and 1000, each with its own seed; after each verify, byte 5 of the
    // signature is flipped at bit 0x40 so the second verify shows the rejection.
    for (size_t n : {size_t{0}, size_t{1}, size_t{55}, size_t{64}, size_t{1000}}) {
        const Bytes data = Data(n, static_cast<uint8_t>(n));
        Bytes signature(128);
        uint32_t length = 128;
        const int32_t result = api.SignProc1(handle, 0, data.data(), static_cast<uint32_t>(n),
                                             signature.data(), &length, kPin);
        Line(("SignProc1 " + std::to_string(n) + " bytes").c_str(), result, signature);
        Line("VerifyProc1",
             api.VerifyProc1(0, 0, key.data(), static_cast<uint32_t>(key.size()), data.data(),
                             static_cast<uint32_t>(n), signature.data(), 128));
        signature[5] ^= 0x40;
        Line("VerifyProc1 altered",
             api.VerifyProc1(0, 0, key.data(), static_cast<uint32_t>(key.size()), data.data(),
                             static_cast<uint32_t>(n), signature.data(), 128));
    }
    // SignDigest1 gets a 20-byte SHA-1 digest; the wrong-PIN SignProc1 after it reuses the same
    // buffer and length.
    const Bytes digest = Sha1(Data(300, 3));
    Bytes signature(128);
    uint32_t length = 128;
    Line("SignDigest1",
         api.SignDigest1(handle, 0, digest.data(), 20, signature.data(), &length, kPin), signature);
    Line("SignProc1 wrong PIN",
         api.SignProc1(handle, 0, digest.data(), 20, signature.data(), &length, kWrongPin));

    // The PIN goes to kNewPin and back, then a wrong attempt precedes the unlock, which sets kPin
    // again, so the session ends with the PIN it started with.
    Line("ChangeUsePin1", api.ChangeUsePin1(handle, kPin, kNewPin));
    Line("VerifyPin1 new", api.VerifyPin1(handle, 0, kNewPin, 0));
    Line("ChangeUsePin1 back", api.ChangeUsePin1(handle, kNewPin, kPin));
    Line("VerifyPin1 wrong", api.VerifyPin1(handle, 0, kWrongPin, 0));
    Line("UnlockPin1", api.UnlockPin1(handle, kUnlock, kPin));
    Line("VerifyPin1", api.VerifyPin1(handle, 0, kPin, 0));

    // The PEM round trip is logged as one byte, 1 when the decoded bytes equal the certificate and
    // 0 otherwise.
    char text[4096];
    uint32_t text_length = sizeof text;
    const int32_t encoded =
        api.EncodePem(cert.data(), static_cast<uint32_t>(cert.size()), text, &text_length);
    Line("EncodePEMBlock1", encoded, Bytes(text, text + (encoded == 0 ? text_length : 0)));
    Bytes decoded(4096);
    uint32_t decoded_length = 4096;
    const int32_t decode = api.DecodePem(text, text_length, decoded.data(), &decoded_length);
    decoded.resize(decode == 0 ? decoded_length : 0);
    Line("DecodePEMBlock1 same", decode, Bytes{static_cast<uint8_t>(decoded == cert)});

    // The handle is printed after ClearEnv1 to record what ClearEnv1 leaves in it, and Reset1 is
    // then tried on handle 0.
    Line("ClearEnv1", api.ClearEnv1(&handle));
    Line("handle after ClearEnv1", handle);
    Line("Reset1 closed", api.Reset1(0));
    // The public key from UsrPubKey1 is returned; TokenSession passes it on with a length of 128.
    return key;
}

void TokenSession(const Api& token, const Bytes& modulus) {
    int32_t handle = 0;
    Line("InitEnv1", token.InitEnv1(2, &handle));
    const Bytes digest = Sha1(Data(77, 9));
    Bytes signature(128);
    uint32_t length = 128;
    Line("Sign_NoHash1",
         token.SignNoHash1(handle, 0, digest.data(), 20, signature.data(), &length, kPin),
         signature);
    Line("Verify_NoHash1",
         token.VerifyNoHash1(0, 0, modulus.data(), 128, digest.data(), 20, signature.data(), 128));
    // 117 and 118 are adjacent sizes, so the output shows where encryption starts to refuse; a
    // refused plaintext is still printed, and its decryption is skipped.
    for (size_t n : {size_t{1}, size_t{100}, size_t{117}, size_t{118}}) {
        const Bytes plaintext = Data(n, 0x31);
        Bytes ciphertext(128);
        uint32_t ciphertext_length = 128;
        const int32_t encrypted =
            token.RsaEncrypt1(modulus.data(), plaintext.data(), static_cast<uint32_t>(n),
                              ciphertext.data(), &ciphertext_length, handle);
        Line(("rsaPubkeyEncrypt1 " + std::to_string(n)).c_str(), encrypted, ciphertext);
        if (encrypted != 0) {
            continue;
        }
        Bytes out(128);
        uint32_t out_length = 128;
        const int32_t decrypted =
            token.RsaDecrypt1(0, ciphertext.data(), 128, out.data(), &out_length, handle);
        out.resize(decrypted == 0 ? out_length : 0);
        Line("rsaPrikeyDecrypt1", decrypted, out);
    }
    Line("ClearEnv1", token.ClearEnv1(&handle));
}

// Always returns 0: the results live only in the output, and the script that compares the two runs
// judges them.
int Use(const Api& issuing, const Api& token) {
    std::printf("== issuing edition, reader card COM1\n");
    (void)SharedSession(issuing, 1);
    std::printf("== token edition, USB token COM2\n");
    const Bytes modulus = SharedSession(token, 2);
    TokenSession(token, modulus);
    // COM9 has no card, so these lines record each edition's failure results; the handle variable
    // is shared by both calls.
    std::printf("== no card on COM9\n");
    int32_t handle = 0;
    Line("issuing InitEnv1", issuing.InitEnv1(9, &handle));
    Line("token InitEnv1", token.InitEnv1(9, &handle));
    Line("token IdentifyCard1", token.IdentifyCard1(9));
    return 0;
}

}  // namespace
}  // namespace tessera::test

// Both libraries are loaded even for issue; exit code 2 means wrong usage, and 1 means a card
// could not be issued.
int main(int argc, char** argv) {
    using namespace tessera::test;
    const char* card_dir = std::getenv("TESSERA_CARD_DIR");
    if (argc != 4 || card_dir == nullptr) {
        std::fprintf(stderr,
                     "usage: TESSERA_CARD_DIR=<folder> reference_session <issuing library> "
                     "<token library> issue|use\n");
        return 2;
    }
    const Api issuing = LoadEdition(argv[1]);
    const Api token = LoadEdition(argv[2]);
    const std::string mode = argv[3];
    if (mode == "issue") {
        return Issue(issuing, card_dir);
    }
    if (mode == "use") {
        return Use(issuing, token);
    }
    std::fprintf(stderr, "reference_session: unknown mode %s\n", mode.c_str());
    return 2;
}
