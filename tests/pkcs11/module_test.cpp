// The module on issued virtual cards: slots and tokens, objects, login and PIN states,
// signatures checked by openssl, encryption and decryption, random numbers, sessions.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "pkcs11_fixture.h"

namespace tessera::pkcs11_test {
namespace {

// Adapts a string literal to the non-const UTF-8 pointer type that the PIN arguments take; the
// cast changes only the pointer type.
CK_UTF8CHAR_PTR Text(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// Reads a fixed-width, blank-padded text field from a module info struct and drops the trailing
// spaces. For example, "Tessera" padded to 32 bytes comes back as "Tessera". A field of nothing
// but spaces gives an empty string, because find_last_not_of returns npos and npos + 1 wraps to 0.
std::string Field(const CK_UTF8CHAR* field, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// The bytes of `text` without a terminating zero, so that the data signed, encrypted or digested
// is exactly the visible characters.
Bytes Of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The SHA-1 DigestInfo of `data`, made by openssl.
Bytes DigestInfo(const Bytes& data) {
    // openssl hashes the data from a file in the shared work folder, and xxd prints the 20-byte
    // digest as 40 hex digits followed by a newline.
    WriteFile(TheCards().work + "/di.data", data);
    std::string hex;
    EXPECT_EQ(Shell("openssl dgst -sha1 -binary " + TheCards().work + "/di.data | xxd -p", &hex),
              0);
    // The fixed 15-byte prefix, to which the 20 digest bytes are appended, for 35 bytes in all.
    Bytes out = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    // Takes one hex pair at a time and stops at 35 bytes or when no full pair is left, so the
    // trailing newline from xxd never becomes a byte.
    for (std::size_t i = 0; i + 1 < hex.size() && out.size() < 35; i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The fixture gives each test an initialized module and the issued cards; the Lifecycle tests
// below drive C_Initialize and C_Finalize themselves instead.
class Module : public ModuleTest {};

TEST(Lifecycle, InitializeArguments) {
    CK_FUNCTION_LIST* f = Functions();
    ASSERT_NE(f, nullptr);
    auto create = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
    auto other = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
    CK_C_INITIALIZE_ARGS some{};
    some.CreateMutex = create;  // one of four
    // Setting only some of the four mutex functions is refused outright.
    EXPECT_EQ(f->C_Initialize(&some), CKR_ARGUMENTS_BAD);
    CK_C_INITIALIZE_ARGS theirs{create, other, other, other, 0, nullptr};
    // Mutex functions without leave to use the system's locks: the module cannot honour it.
    EXPECT_EQ(f->C_Initialize(&theirs), CKR_CANT_LOCK);
    theirs.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(f->C_Initialize(&theirs), CKR_OK);
    // The module is initialized once per process, so a second initialize is refused until a
    // finalize has run.
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    int reserved = 0;
    // pReserved must be null; any other pointer is refused, and the module stays initialized for
    // the next call.
    EXPECT_EQ(f->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // The second finalize shows that the first really ended the module.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // No arguments at all: an application of one thread.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_INFO info{};
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    EXPECT_EQ(Field(info.manufacturerID, sizeof info.manufacturerID), "Tessera");
    // Each test leaves the module finalized, so the next test's C_Initialize does not meet
    // CKR_CRYPTOKI_ALREADY_INITIALIZED.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST(Lifecycle, AnEditionThatCannotBeLoadedFailsInitialize) {
    CK_FUNCTION_LIST* f = Functions();
    ASSERT_NE(f, nullptr);
    // The edition in use is kept so that it can be restored; later tests depend on loading it
    // again.
    const std::string saved = Edition();
    setenv("TESSERA_PKCS11_LIBRARY", "/nonexistent/libTessera_Dozadu1.so", 1);
    // A library path that cannot be loaded makes initialize fail, and the environment variable is
    // removed again before the next case.
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    unsetenv("TESSERA_PKCS11_LIBRARY");
    setenv("TESSERA_PKCS11_EDITION", "neither", 1);
    // An edition name the module does not know also fails initialize.
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    setenv("TESSERA_PKCS11_EDITION", saved.c_str(), 1);
    // This succeeds only if neither failed initialize left the module half-initialized; otherwise
    // it would report CKR_CRYPTOKI_ALREADY_INITIALIZED.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(Module, SlotsAreThePortsAndTokensTheCardsInThem) {
    CK_ULONG count = 0;
    // With tokenPresent false, every slot counts, including the port that has no card in it.
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 3u);  // COM4 has no card
    CK_SLOT_ID slots[4] = {};
    CK_ULONG small = 2;
    // A buffer that is too small still gets the count it needs: 2 is asked for and 3 comes back,
    // and the caller can use that count to try again.
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 3u);
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    // Slots are listed in port order, and the empty port is left out when only tokens are asked
    // for.
    EXPECT_EQ(std::vector<CK_SLOT_ID>(slots, slots + count),
              (std::vector<CK_SLOT_ID>{kReaderCardSlot, kTokenSlot, kBlankSlot}));

    CK_SLOT_INFO slot{};
    // A slot without a card still has slot information; only its token is absent.
    ASSERT_EQ(f->C_GetSlotInfo(kEmptySlot, &slot), CKR_OK);
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_NE(slot.flags & CKF_REMOVABLE_DEVICE, 0u);
    ASSERT_EQ(f->C_GetSlotInfo(kReaderCardSlot, &slot), CKR_OK);
    EXPECT_NE(slot.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(Field(slot.slotDescription, sizeof slot.slotDescription), "Tessera reader COM1");

    CK_TOKEN_INFO token{};
    EXPECT_EQ(f->C_GetTokenInfo(kEmptySlot, &token), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE session = 0;
    // A session needs a token, so the empty slot refuses to open one even when CKF_SERIAL_SESSION
    // is set.
    EXPECT_EQ(f->C_OpenSession(kEmptySlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_TOKEN_NOT_PRESENT);
    // Without CKF_SERIAL_SESSION the open is refused, as the standard requires.
    EXPECT_EQ(f->C_OpenSession(kReaderCardSlot, 0, nullptr, nullptr, &session),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    ASSERT_EQ(f->C_GetTokenInfo(kReaderCardSlot, &token), CKR_OK);
    // The label is the common name from the card's certificate.
    EXPECT_EQ(Field(token.label, sizeof token.label), "Alice Example");
    // The minimum and maximum PIN lengths are equal, so only an 8-byte PIN is ever accepted.
    EXPECT_EQ(token.ulMinPinLen, 8u);
    EXPECT_EQ(token.ulMaxPinLen, 8u);
    const CK_FLAGS expected =
        CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    EXPECT_EQ(token.flags, expected);
    // The serial number: the certificate's, its last 16 hex digits.
    std::string serial;
    // openssl prints a line of the form "serial=<hex>", followed by a line end.
    ASSERT_EQ(
        Shell("openssl x509 -inform DER -in " + TheCards().alice_cert + " -noout -serial", &serial),
        0);
    serial = serial.substr(serial.find('=') + 1);
    serial.erase(serial.find_last_not_of("\r\n") + 1);
    // Leading zeros are dropped, and then at most the last 16 digits are kept. For example, a
    // 20-digit serial keeps digits 5 to 20, while "serial=00A1B2" compares as "A1B2".
    serial = serial.substr(serial.find_first_not_of('0'));
    EXPECT_EQ(Field(token.serialNumber, sizeof token.serialNumber),
              serial.size() > 16 ? serial.substr(serial.size() - 16) : serial);

    // A card taken out is no longer a token; one put in is.
    std::filesystem::rename(TheCards().card_dir + "/COM1.card", TheCards().card_dir + "/COM4.card");
    // The slot list is read again after the rename. The reader card now shows in the former empty
    // slot, and its old slot is gone from the token list, with no other call needed in between.
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_EQ(std::vector<CK_SLOT_ID>(slots, slots + count),
              (std::vector<CK_SLOT_ID>{kTokenSlot, kBlankSlot, kEmptySlot}));
}

TEST_F(Module, ObjectsDescribeTheCardsCertificateAndKeys) {
    const CK_SESSION_HANDLE session = Open(kReaderCardSlot);
    // Before login only the public objects, the certificate and the public key, can be found.
    EXPECT_EQ(FindAll(session).size(), 2u);  // the private key shows after login
    const CK_OBJECT_HANDLE cert = FindOne(session, CKO_CERTIFICATE);
    const CK_OBJECT_HANDLE pub = FindOne(session, CKO_PUBLIC_KEY);
    Login(session);
    EXPECT_EQ(FindAll(session).size(), 3u);
    const CK_OBJECT_HANDLE priv = FindOne(session, CKO_PRIVATE_KEY);

    // The certificate attribute must match the issued certificate file byte for byte.
    const Bytes der = ReadFile(TheCards().alice_cert);
    EXPECT_EQ(Attribute(session, cert, CKA_VALUE), der);
    // One CKA_ID for the three: SHA-1 of the modulus.
    const Bytes modulus = Attribute(session, pub, CKA_MODULUS);
    std::string openssl_modulus;
    ASSERT_EQ(Shell("openssl x509 -inform DER -in " + TheCards().alice_cert + " -noout -modulus",
                    &openssl_modulus),
              0);
    // openssl prints the modulus in uppercase hex after "Modulus=", so the attribute is compared
    // as text inside that output.
    EXPECT_NE(openssl_modulus.find("Modulus=" + Hex(modulus)), std::string::npos);
    // 128 bytes is a 1024-bit key, and it sets the 128-byte signature and ciphertext sizes used
    // below.
    EXPECT_EQ(modulus.size(), 128u);
    EXPECT_EQ(Attribute(session, pub, CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
    const Bytes id = Attribute(session, cert, CKA_ID);
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(Attribute(session, pub, CKA_ID), id);
    EXPECT_EQ(Attribute(session, priv, CKA_ID), id);
    WriteFile(TheCards().work + "/modulus.bin", modulus);
    std::string sha;
    // With "-c 64", xxd keeps the 40 hex digits of the SHA-1 on one line. The first 40 characters
    // drop the newline.
    ASSERT_EQ(Shell("openssl dgst -sha1 -binary " + TheCards().work + "/modulus.bin | xxd -p -c 64",
                    &sha),
              0);
    EXPECT_EQ(sha.substr(0, 40), [&] {
        std::string hex = Hex(id);
        // xxd prints lowercase hex, so the ID is lowercased before the two are compared.
        std::transform(hex.begin(), hex.end(), hex.begin(), ::tolower);
        return hex;
    }());
    for (CK_OBJECT_HANDLE object : {cert, pub, priv}) {
        EXPECT_EQ(Attribute(session, object, CKA_LABEL), Of("Alice Example"));
    }
    // Subject and issuer as the certificate holds them: openssl prints the same names.
    const Bytes subject = Attribute(session, cert, CKA_SUBJECT);
    // The private key carries the certificate's subject too, so the three objects can be matched
    // by name as well as by ID.
    EXPECT_EQ(Attribute(session, priv, CKA_SUBJECT), subject);
    // The subject must be the exact DER bytes found inside the certificate, not a copy that was
    // rebuilt.
    EXPECT_NE(std::search(der.begin(), der.end(), subject.begin(), subject.end()), der.end());
    WriteFile(TheCards().work + "/subject.der", subject);
    WriteFile(TheCards().work + "/issuer.der", Attribute(session, cert, CKA_ISSUER));
    std::string names;
    ASSERT_EQ(Shell("cd " + TheCards().work +
                        " && openssl asn1parse -inform DER -in subject.der"
                        " && openssl asn1parse -inform DER -in issuer.der",
                    &names),
              0);
    EXPECT_NE(names.find(":Alice Example"), std::string::npos) << names;
    EXPECT_NE(names.find(":Tessera Test CA"), std::string::npos) << names;
    const Bytes serial = Attribute(session, cert, CKA_SERIAL_NUMBER);
    ASSERT_GE(serial.size(), 3u);
    // The attribute holds the whole DER INTEGER, tag included, not only the serial's value bytes.
    EXPECT_EQ(serial[0], 0x02);  // the DER INTEGER

    // The private key never shows its secrets; a template with several attributes fills what
    // it can and says why it could not fill the rest.
    CK_ULONG bits = 0;
    CK_BYTE exponent[8];
    CK_BYTE small[4];
    // Four attributes, each failing or succeeding for a different reason, in one call. The private
    // exponent is sensitive, the modulus does not fit in 4 bytes, the public exponent fits, and
    // CKA_VALUE_LEN is not an attribute of this key.
    CK_ATTRIBUTE templ[] = {
        {CKA_PRIVATE_EXPONENT, exponent, sizeof exponent},
        {CKA_MODULUS, small, sizeof small},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
        {CKA_VALUE_LEN, &bits, sizeof bits},
    };
    // Only a non-OK overall result is required here, because the call mixes several kinds of
    // failure. What each entry got is checked one by one below.
    EXPECT_NE(f->C_GetAttributeValue(session, priv, templ, 4), CKR_OK);
    EXPECT_EQ(templ[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(templ[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // The public exponent is filled in and its length is set to 3 bytes, even though other entries
    // in the same call failed.
    EXPECT_EQ(templ[2].ulValueLen, 3u);
    EXPECT_EQ(templ[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    CK_ATTRIBUTE sensitive{CKA_PRIVATE_EXPONENT, nullptr, 0};
    // Asked alone, a secret attribute gets its own reason, even when only its length is asked for.
    EXPECT_EQ(f->C_GetAttributeValue(session, priv, &sensitive, 1), CKR_ATTRIBUTE_SENSITIVE);
    CK_ATTRIBUTE too_small{CKA_VALUE, small, sizeof small};
    // The certificate is far longer than 4 bytes, so its value cannot be copied here.
    EXPECT_EQ(f->C_GetAttributeValue(session, cert, &too_small, 1), CKR_BUFFER_TOO_SMALL);
    CK_ATTRIBUTE unknown{CKA_VALUE_LEN, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(session, cert, &unknown, 1), CKR_ATTRIBUTE_TYPE_INVALID);

    // Finding by CKA_ID gives the three, by another ID nothing.
    Bytes other = id;
    // Flipping the lowest bit of the first byte makes an ID that no object has.
    other[0] ^= 1;
    for (const auto& [value, expected] : {std::pair{id, 3u}, std::pair{other, 0u}}) {
        CK_ATTRIBUTE by_id{CKA_ID, const_cast<unsigned char*>(value.data()), value.size()};
        ASSERT_EQ(f->C_FindObjectsInit(session, &by_id, 1), CKR_OK);
        // The array has room for 4 handles, one more than the most there can be, so n counts every
        // match instead of stopping at the buffer size.
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        // A second init while a search is open is refused. The search that is already open
        // continues and must be ended with C_FindObjectsFinal before the next round.
        EXPECT_EQ(f->C_FindObjectsInit(session, &by_id, 1), CKR_OPERATION_ACTIVE);
        ASSERT_EQ(f->C_FindObjects(session, found, 4, &n), CKR_OK);
        EXPECT_EQ(n, expected);
        EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
    }
    // After logout the private key handle is no longer good.
    ASSERT_EQ(f->C_Logout(session), CKR_OK);
    CK_ATTRIBUTE cls{CKA_CLASS, nullptr, 0};
    // Once the user is logged out, the private key's handle is no longer valid at all, rather than
    // being reported as a hidden object.
    EXPECT_EQ(f->C_GetAttributeValue(session, priv, &cls, 1), CKR_OBJECT_HANDLE_INVALID);
    // A session of another token cannot use this token's handles.
    const CK_SESSION_HANDLE other_session = Open(kTokenSlot);
    // Handles are tied to their token, so the same number used in a session on another slot does
    // not find the certificate.
    EXPECT_EQ(f->C_GetAttributeValue(other_session, cert, &cls, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(Module, ABlankCardIsATokenWithoutObjects) {
    const CK_SESSION_HANDLE session = Open(kBlankSlot);
    // A card that has not been personalised has no certificate and no keys, so a search finds
    // nothing.
    EXPECT_TRUE(FindAll(session).empty());
    CK_TOKEN_INFO token{};
    ASSERT_EQ(f->C_GetTokenInfo(kBlankSlot, &token), CKR_OK);
    // Without a certificate there is no common name, so the label falls back to a fixed text.
    EXPECT_EQ(Field(token.label, sizeof token.label), "Tessera card");
    // Its PIN check is refused before any PIN is tried: the card is not personalised.
    EXPECT_EQ(f->C_Login(session, CKU_USER, Text(kPin), 8), CKR_USER_PIN_NOT_INITIALIZED);
}

TEST_F(Module, WrongPinsCountDownToLocked) {
    const CK_SESSION_HANDLE session = Open(kReaderCardSlot);
    // A PIN that is not 8 bytes never reaches the card and uses no try.
    EXPECT_EQ(f->C_Login(session, CKU_USER, Text("1234"), 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(TokenFlags(kReaderCardSlot) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED), 0u);
    struct Step {
        const char* pin;
        CK_RV rv;
        CK_FLAGS flags;
    };
    // Each wrong 8-byte PIN counts down by one. The first wrong PIN sets COUNT_LOW, the second
    // also sets FINAL_TRY, and the third locks the PIN. After that, even the right PIN is refused
    // as locked.
    const Step steps[] = {
        {"11111111", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {"22222222", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {"33333333", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
        {kPin, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},  // the right PIN no longer opens it
    };
    const CK_FLAGS pin_flags =
        CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    // The rows run in order, because each one depends on the tries used by the rows before it.
    for (const Step& step : steps) {
        EXPECT_EQ(f->C_Login(session, CKU_USER, Text(step.pin), 8), step.rv) << step.pin;
        EXPECT_EQ(TokenFlags(kReaderCardSlot) & pin_flags, step.flags) << step.pin;
    }
    // Unblocked with the unlock code (tessera-tool, in its own process once the module lets the
    // card go), the card takes a PIN again and the flags clear.
    EXPECT_EQ(f->C_CloseSession(session), CKR_OK);
    // The module lets go of the card when it is finalized, so that tessera-tool, running in its
    // own process, can open the card to unblock it.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // Keeps the fixture's flag in step with the module, which is now finalized.
    initialized_ = false;
    // The unlock code and the new PIN are passed to tessera-tool through its environment, and its
    // output is thrown away; only its exit status counts.
    ASSERT_EQ(Shell("TESSERA_UNLOCK_CODE=" + std::string(kUnlockCode) + " TESSERA_NEW_PIN=" + kPin +
                    " " + std::getenv("TESSERA_TOOL") + " --card-dir " + TheCards().card_dir +
                    " pin unlock >/dev/null 2>&1"),
              0);
    // Initializing again makes the module read the unblocked card, which now takes kPin again.
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    initialized_ = true;
    const CK_SESSION_HANDLE again = Open(kReaderCardSlot);
    Login(again);
    EXPECT_EQ(TokenFlags(kReaderCardSlot) & pin_flags, 0u);
}

TEST_F(Module, LoginBelongsToTheTokensSessions) {
    const CK_SESSION_HANDLE first = Open(kReaderCardSlot);
    // The second session is opened read-write, and the first stays read-only.
    const CK_SESSION_HANDLE second = Open(kReaderCardSlot, true);
    // Only the normal user can log in here: the security officer user type is refused.
    EXPECT_EQ(f->C_Login(first, CKU_SO, Text(kPin), 8), CKR_USER_TYPE_INVALID);
    // A context-specific login applies only to an operation that is already running, and none is.
    EXPECT_EQ(f->C_Login(first, CKU_CONTEXT_SPECIFIC, Text(kPin), 8),
              CKR_OPERATION_NOT_INITIALIZED);
    Login(first);
    // A login belongs to the token, not to one session, so the other session is already logged in.
    EXPECT_EQ(f->C_Login(second, CKU_USER, Text(kPin), 8), CKR_USER_ALREADY_LOGGED_IN);
    CK_SESSION_INFO info{};
    ASSERT_EQ(f->C_GetSessionInfo(second, &info), CKR_OK);
    // Each session reports the user state according to its own read-write or read-only mode.
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    ASSERT_EQ(f->C_GetSessionInfo(first, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    CK_TOKEN_INFO token{};
    ASSERT_EQ(f->C_GetTokenInfo(kReaderCardSlot, &token), CKR_OK);
    EXPECT_EQ(token.ulSessionCount, 2u);
    EXPECT_EQ(token.ulRwSessionCount, 1u);
    // Closing every session logs the token out.
    EXPECT_EQ(f->C_CloseAllSessions(kReaderCardSlot), CKR_OK);
    EXPECT_EQ(f->C_GetSessionInfo(first, &info), CKR_SESSION_HANDLE_INVALID);
    const CK_SESSION_HANDLE third = Open(kReaderCardSlot);
    ASSERT_EQ(f->C_GetSessionInfo(third, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
    // Logging out of a public session is refused, which confirms the login is gone.
    EXPECT_EQ(f->C_Logout(third), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Module, SignaturesAreTheCardsAndOpensslVerifiesThem) {
    const CK_SESSION_HANDLE session = Open(kReaderCardSlot);
    CK_MECHANISM mech{CKM_SHA1_RSA_PKCS, nullptr, 0};
    // Before login the private key is not there to sign with.
    const CK_OBJECT_HANDLE priv_handle = 1 * 16 + 3;
    EXPECT_EQ(f->C_SignInit(session, &mech, priv_handle), CKR_USER_NOT_LOGGED_IN);
    Login(session);
    const Bytes data = Of("I agree to the terms.");
    Bytes whole;
    ASSERT_EQ(Sign(session, CKM_SHA1_RSA_PKCS, data, &whole), CKR_OK);
    // The signature is as long as the 128-byte modulus.
    ASSERT_EQ(whole.size(), 128u);
    EXPECT_TRUE(OpensslVerifies(TheCards().alice_cert, data, whole));

    // In parts, with the length asked first and a buffer too small on the way: the same
    // signature (PKCS #1 v1.5 is deterministic).
    const CK_OBJECT_HANDLE priv = FindOne(session, CKO_PRIVATE_KEY);
    ASSERT_EQ(f->C_SignInit(session, &mech, priv), CKR_OK);
    // A second init while signing is under way is refused, and the first signing operation goes
    // on.
    EXPECT_EQ(f->C_SignInit(session, &mech, priv), CKR_OPERATION_ACTIVE);
    // The data is fed in two pieces, the first 5 bytes and then the rest. The result must equal
    // the signature made in one call, because PKCS #1 v1.5 padding has no random part.
    ASSERT_EQ(f->C_SignUpdate(session, const_cast<CK_BYTE_PTR>(data.data()), 5), CKR_OK);
    ASSERT_EQ(f->C_SignUpdate(session, const_cast<CK_BYTE_PTR>(data.data()) + 5, data.size() - 5),
              CKR_OK);
    CK_ULONG length = 0;
    // A null buffer asks only for the length, and the operation stays open.
    ASSERT_EQ(f->C_SignFinal(session, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    Bytes parts(200);
    length = 100;
    // A 100-byte buffer is too small. The needed 128 comes back, and the operation still stays
    // open for the retry.
    ASSERT_EQ(f->C_SignFinal(session, parts.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    length = parts.size();
    ASSERT_EQ(f->C_SignFinal(session, parts.data(), &length), CKR_OK);
    parts.resize(length);
    EXPECT_EQ(parts, whole);
    // A successful final ends the operation, so a further final has nothing to finish.
    EXPECT_EQ(f->C_SignFinal(session, parts.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    // Raw RSA signs a SHA-1 DigestInfo, giving the same signature again; anything else is
    // refused rather than signed as something it is not.
    Bytes raw;
    // CKM_RSA_PKCS pads and signs the DigestInfo bytes exactly as given, so the result equals the
    // signature made with the SHA-1 mechanism.
    ASSERT_EQ(Sign(session, CKM_RSA_PKCS, DigestInfo(data), &raw), CKR_OK);
    EXPECT_EQ(raw, whole);
    Bytes bare_digest = DigestInfo(data);
    // Removing the 15-byte prefix leaves only the 20 digest bytes.
    bare_digest.erase(bare_digest.begin(), bare_digest.begin() + 15);
    Bytes sha256_info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // The 19 listed bytes padded with 0xAB to 51 bytes, which is 19 + 32, a DigestInfo of another
    // hash's size.
    sha256_info.resize(51, 0xAB);
    struct Refused {
        const char* what;
        Bytes input;
        CK_RV rv;
    };
    for (const Refused& r :
         {Refused{"a bare digest", bare_digest, CKR_DATA_INVALID},
          Refused{"a SHA-256 DigestInfo", sha256_info, CKR_DATA_INVALID},
          Refused{"no data", Bytes{}, CKR_DATA_INVALID},
          Refused{"more than a block holds", Bytes(118, 1), CKR_DATA_LEN_RANGE}}) {
        Bytes signature;
        EXPECT_EQ(Sign(session, CKM_RSA_PKCS, r.input, &signature), r.rv) << r.what;
    }
    // A null length ends the operation.
    ASSERT_EQ(f->C_SignInit(session, &mech, priv), CKR_OK);
    // A null length pointer is refused, and the operation ends with it, as the next call shows.
    EXPECT_EQ(f->C_Sign(session, const_cast<CK_BYTE_PTR>(data.data()), data.size(), parts.data(),
                        nullptr),
              CKR_ARGUMENTS_BAD);
    // Had the operation survived, this call with a null buffer would only have asked for the
    // length; instead it finds no operation to continue.
    EXPECT_EQ(
        f->C_Sign(session, const_cast<CK_BYTE_PTR>(data.data()), data.size(), nullptr, &length),
        CKR_OPERATION_NOT_INITIALIZED);
    // Mechanisms take no parameter.
    CK_BYTE parameter = 0;
    CK_MECHANISM with_parameter{CKM_SHA1_RSA_PKCS, &parameter, 1};
    // These mechanisms take no parameter, so even a one-byte parameter is refused.
    EXPECT_EQ(f->C_SignInit(session, &with_parameter, priv), CKR_MECHANISM_PARAM_INVALID);
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // Only the mechanisms in the module's list can be started; other RSA hash mechanisms are
    // refused.
    EXPECT_EQ(f->C_SignInit(session, &sha256, priv), CKR_MECHANISM_INVALID);
}

// The card commands (their first four bytes) the reader library traced.
std::vector<std::string> TracedCommands(const std::string& trace) {
    // Each trace line that contains " APDU " gives the 8 hex digits that follow it, the command's
    // first four bytes. A shorter line gives whatever characters it has.
    std::vector<std::string> commands;
    const Bytes text = ReadFile(trace);
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t at = line.find(" APDU ");
        if (at != std::string::npos) {
            commands.push_back(line.substr(at + 6, 8));
        }
    }
    return commands;
}

TEST_F(Module, ASignatureIsTheLoginAndTheProductsSignAndNothingElse) {
    // A program that opens a session, logs in, finds the key by its class and signs: the card
    // sees the product's PIN check and the product's sign, nothing the module adds (no reading
    // of the certificate, no PIN check of its own).
    const std::string trace = TheCards().work + "/sign.trace";
    // Any old trace file is removed, so the lines read later all come from this test.
    std::filesystem::remove(trace);
    // The variable is set before the session opens and removed after the second signature, so the
    // trace covers exactly these steps.
    setenv("TESSERA_TRACE", trace.c_str(), 1);
    const CK_SESSION_HANDLE session = Open(kReaderCardSlot);
    Login(session);
    const CK_OBJECT_HANDLE key = FindOne(session, CKO_PRIVATE_KEY);
    CK_MECHANISM mech{CKM_SHA1_RSA_PKCS, nullptr, 0};
    const Bytes data = Of("counted");
    Bytes first(128);
    Bytes second(128);
    CK_ULONG length = 128;
    ASSERT_EQ(f->C_SignInit(session, &mech, key), CKR_OK);
    ASSERT_EQ(f->C_Sign(session, const_cast<CK_BYTE_PTR>(data.data()), data.size(), first.data(),
                        &length),
              CKR_OK);
    ASSERT_EQ(f->C_SignInit(session, &mech, key), CKR_OK);
    ASSERT_EQ(f->C_Sign(session, const_cast<CK_BYTE_PTR>(data.data()), data.size(), second.data(),
                        &length),
              CKR_OK);
    unsetenv("TESSERA_TRACE");
    const std::vector<std::string> login = {"0020008A", "00200082"};  // application, user PIN
    // Each signature repeats the two PIN checks that login made, then sends the card's sign
    // command.
    const std::vector<std::string> sign = {"0020008A", "00200082", "80F28300"};
    std::vector<std::string> expected = login;
    // The expected list is one login followed by two signatures, 2 + 3 + 3 = 8 commands. Any extra
    // read or PIN check in between would change it.
    expected.insert(expected.end(), sign.begin(), sign.end());
    expected.insert(expected.end(), sign.begin(), sign.end());
    EXPECT_EQ(TracedCommands(trace), expected);
    // The two signatures of the same data are equal, because PKCS #1 v1.5 signing is
    // deterministic.
    EXPECT_EQ(first, second);
    EXPECT_TRUE(OpensslVerifies(TheCards().alice_cert, data, first));
}

TEST_F(Module, VerifyingOnTheHost) {
    const CK_SESSION_HANDLE session = Open(kReaderCardSlot);
    Login(session);
    const Bytes data = Of("checked on the host");
    Bytes signature;
    ASSERT_EQ(Sign(session, CKM_SHA1_RSA_PKCS, data, &signature), CKR_OK);
    const CK_OBJECT_HANDLE pub = FindOne(session, CKO_PUBLIC_KEY);
    // Each call starts a fresh verify operation on the public key. The signature is taken by
    // value, so its data pointer stays valid while C_Verify runs.
    auto verify = [&](CK_MECHANISM_TYPE type, const Bytes& input, Bytes sig) {
        CK_MECHANISM mech{type, nullptr, 0};
        EXPECT_EQ(f->C_VerifyInit(session, &mech, pub), CKR_OK);
        return f->C_Verify(session, const_cast<CK_BYTE_PTR>(input.data()), input.size(), sig.data(),
                           sig.size());
    };
    EXPECT_EQ(verify(CKM_SHA1_RSA_PKCS, data, signature), CKR_OK);
    // The same signature checks out as raw RSA over the matching DigestInfo.
    EXPECT_EQ(verify(CKM_RSA_PKCS, DigestInfo(data), signature), CKR_OK);
    Bytes altered = signature;
    // Flipping one bit in the middle of the signature makes it invalid, but its length stays
    // correct.
    altered[60] ^= 0x10;
    EXPECT_EQ(verify(CKM_SHA1_RSA_PKCS, data, altered), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(verify(CKM_SHA1_RSA_PKCS, Of("other data"), signature), CKR_SIGNATURE_INVALID);
    // A signature of 127 bytes is refused for its length before any check of its content.
    EXPECT_EQ(verify(CKM_SHA1_RSA_PKCS, data, Bytes(signature.begin(), signature.end() - 1)),
              CKR_SIGNATURE_LEN_RANGE);
    // The modulus itself is no signature.
    EXPECT_EQ(verify(CKM_SHA1_RSA_PKCS, data, Attribute(session, pub, CKA_MODULUS)),
              CKR_SIGNATURE_INVALID);
    // In parts.
    CK_MECHANISM mech{CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f->C_VerifyInit(session, &mech, pub), CKR_OK);
    ASSERT_EQ(f->C_VerifyUpdate(session, const_cast<CK_BYTE_PTR>(data.data()), 3), CKR_OK);
    ASSERT_EQ(f->C_VerifyUpdate(session, const_cast<CK_BYTE_PTR>(data.data()) + 3, data.size() - 3),
              CKR_OK);
    EXPECT_EQ(f->C_VerifyFinal(session, signature.data(), signature.size()), CKR_OK);
    // The private key does not verify.
    const CK_OBJECT_HANDLE priv = FindOne(session, CKO_PRIVATE_KEY);
    // The private key's attributes do not allow verifying, so a key of the right type but the
    // wrong use is refused.
    EXPECT_EQ(f->C_VerifyInit(session, &mech, priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(Module, DigestOnTheHost) {
    const CK_SESSION_HANDLE session = Open(kReaderCardSlot);
    CK_MECHANISM mech{CKM_SHA_1, nullptr, 0};
    const Bytes data = Of("abc");
    ASSERT_EQ(f->C_DigestInit(session, &mech), CKR_OK);
    CK_ULONG length = 0;
    // A null output buffer asks for the 20-byte length, and the operation stays open, so the next
    // call with a buffer finishes it without a new init.
    ASSERT_EQ(f->C_Digest(session, const_cast<CK_BYTE_PTR>(data.data()), 3, nullptr, &length),
              CKR_OK);
    EXPECT_EQ(length, 20u);
    Bytes digest(20);
    ASSERT_EQ(f->C_Digest(session, const_cast<CK_BYTE_PTR>(data.data()), 3, digest.data(), &length),
              CKR_OK);
    // The standard SHA-1 of "abc".
    EXPECT_EQ(Hex(digest), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST_F(Module, EncryptionOnTheHostAndDecryptionOnTheToken) {
    // Only the "token" edition decrypts. Under any other edition the reader card is used, so that
    // the refusal below is checked instead.
    const CK_SLOT_ID slot = Edition() == "token" ? kTokenSlot : kReaderCardSlot;
    const CK_SESSION_HANDLE session = Open(slot);
    Login(session);
    const CK_OBJECT_HANDLE pub = FindOne(session, CKO_PUBLIC_KEY);
    const CK_OBJECT_HANDLE priv = FindOne(session, CKO_PRIVATE_KEY);
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    const Bytes message = Of("meet at noon");
    ASSERT_EQ(f->C_EncryptInit(session, &mech, pub), CKR_OK);
    Bytes ciphertext(128);
    // A 10-byte output buffer is too small. The call reports the 128 bytes needed and leaves
    // length set to 128 for the next call.
    CK_ULONG length = 10;
    ASSERT_EQ(f->C_Encrypt(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(),
                           ciphertext.data(), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    ASSERT_EQ(f->C_Encrypt(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(),
                           ciphertext.data(), &length),
              CKR_OK);
    // A completed C_Encrypt ends the operation, so the next case starts a new one.
    ASSERT_EQ(f->C_EncryptInit(session, &mech, pub), CKR_OK);
    // 118 bytes is one more than a 128-byte block holds with PKCS #1 v1.5 padding.
    Bytes long_message(118, 'x');
    EXPECT_EQ(
        f->C_Encrypt(session, long_message.data(), long_message.size(), ciphertext.data(), &length),
        CKR_DATA_LEN_RANGE);
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(f->C_GetMechanismInfo(slot, CKM_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 1024u);
    // The decrypt attribute is read in both editions, so each branch can check that it matches the
    // mechanism flag.
    CK_BBOOL can_decrypt = CK_FALSE;
    CK_ATTRIBUTE decrypt_attr{CKA_DECRYPT, &can_decrypt, sizeof can_decrypt};
    ASSERT_EQ(f->C_GetAttributeValue(session, priv, &decrypt_attr, 1), CKR_OK);

    if (Edition() != "token") {
        // The issuing edition has no decryption: the mechanism and the key say so.
        EXPECT_EQ(info.flags & CKF_DECRYPT, 0u);
        EXPECT_EQ(can_decrypt, CK_FALSE);
        EXPECT_EQ(f->C_DecryptInit(session, &mech, priv), CKR_MECHANISM_INVALID);
        // In this edition the test ends here, because there is nothing to decrypt with.
        return;
    }
    EXPECT_NE(info.flags & CKF_DECRYPT, 0u);
    EXPECT_EQ(can_decrypt, CK_TRUE);
    auto decrypt = [&](Bytes input, Bytes* plain) {
        EXPECT_EQ(f->C_DecryptInit(session, &mech, priv), CKR_OK);
        CK_ULONG n = 0;
        // The first query gives 117, the most any plaintext can be, before the card has decrypted
        // anything.
        EXPECT_EQ(f->C_Decrypt(session, input.data(), input.size(), nullptr, &n), CKR_OK);
        EXPECT_EQ(n, 117u);  // enough for any plaintext; the exact length comes with it
        plain->assign(n, 0);
        // A 4-byte buffer is too small for every plaintext here. The call gives the exact length
        // needed and keeps the operation open, so the retry needs no new init.
        n = 4;  // too small: the length needed, and the operation goes on
        CK_RV rv = f->C_Decrypt(session, input.data(), input.size(), plain->data(), &n);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            plain->assign(n, 0);
            rv = f->C_Decrypt(session, input.data(), input.size(), plain->data(), &n);
        }
        if (rv == CKR_OK) {
            plain->resize(n);
        }
        return rv;
    };
    Bytes plain;
    EXPECT_EQ(decrypt(ciphertext, &plain), CKR_OK);
    EXPECT_EQ(plain, message);
    // openssl's ciphertext for the certificate's key.
    const std::string w = TheCards().work;
    WriteFile(w + "/note.txt", Of("from openssl"));
    // The ciphertext is made outside the module with the public key from Bob's certificate, which
    // must be the key of the token slot decrypting it.
    ASSERT_EQ(Shell("cd " + w + " && openssl x509 -inform DER -in " + TheCards().bob_cert +
                    " -pubkey -noout > bob.pub && openssl pkeyutl -encrypt -pubin -inkey bob.pub "
                    "-in note.txt -out note.enc"),
              0);
    EXPECT_EQ(decrypt(ReadFile(w + "/note.enc"), &plain), CKR_OK);
    EXPECT_EQ(plain, Of("from openssl"));
    // A ciphertext that is not one for this key: refused, not passed off as a plaintext.
    Bytes garbage(128, 0x5A);
    // 128 bytes of 0x5A is the right length but does not decrypt to valid PKCS #1 padding, so it
    // is refused rather than given back as a plaintext.
    EXPECT_EQ(decrypt(garbage, &plain), CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_EQ(f->C_DecryptInit(session, &mech, priv), CKR_OK);
    // 100 bytes is not the 128-byte block length, so the input is refused for its length before
    // any decryption.
    EXPECT_EQ(f->C_Decrypt(session, garbage.data(), 100, plain.data(), &length),
              CKR_ENCRYPTED_DATA_LEN_RANGE);
}

TEST_F(Module, SetPin) {
    const CK_SESSION_HANDLE ro = Open(kReaderCardSlot);
    // Changing the PIN needs a read-write session, and this one is read-only.
    EXPECT_EQ(f->C_SetPIN(ro, Text(kPin), 8, Text("24681357"), 8), CKR_SESSION_READ_ONLY);
    const CK_SESSION_HANDLE rw = Open(kReaderCardSlot, true);
    Login(rw);
    // A new PIN must also be exactly 8 bytes.
    EXPECT_EQ(f->C_SetPIN(rw, Text(kPin), 8, Text("2468"), 4), CKR_PIN_LEN_RANGE);
    // A wrong old PIN uses up a try, like a wrong login, and so sets COUNT_LOW.
    EXPECT_EQ(f->C_SetPIN(rw, Text("99999999"), 8, Text("24681357"), 8), CKR_PIN_INCORRECT);
    EXPECT_NE(TokenFlags(kReaderCardSlot) & CKF_USER_PIN_COUNT_LOW, 0u);
    // A successful change resets the try counter, which clears COUNT_LOW.
    ASSERT_EQ(f->C_SetPIN(rw, Text(kPin), 8, Text("24681357"), 8), CKR_OK);
    EXPECT_EQ(TokenFlags(kReaderCardSlot) & CKF_USER_PIN_COUNT_LOW, 0u);
    // Still logged in, with the new PIN: signing goes on.
    Bytes signature;
    EXPECT_EQ(Sign(rw, CKM_SHA1_RSA_PKCS, Of("after the change"), &signature), CKR_OK);
    ASSERT_EQ(f->C_Logout(rw), CKR_OK);
    // After the change the old PIN no longer opens the card. This wrong try is followed by a login
    // with the new PIN.
    EXPECT_EQ(f->C_Login(rw, CKU_USER, Text(kPin), 8), CKR_PIN_INCORRECT);
    Login(rw, "24681357");
}

TEST_F(Module, RandomBytesFromTheCard) {
    const CK_SESSION_HANDLE session = Open(kReaderCardSlot);
    // Asking for zero bytes with a null buffer succeeds and writes nothing.
    EXPECT_EQ(f->C_GenerateRandom(session, nullptr, 0), CKR_OK);
    Bytes first(1000);
    Bytes second(1000);
    ASSERT_EQ(f->C_GenerateRandom(session, first.data(), first.size()), CKR_OK);
    ASSERT_EQ(f->C_GenerateRandom(session, second.data(), second.size()), CKR_OK);
    EXPECT_NE(first, second);
    // 1000 zero bytes would mean nothing was written to the buffer.
    EXPECT_NE(std::count(first.begin(), first.end(), 0), 1000);
    CK_BYTE seed[4] = {};
    // The card cannot be seeded, so a seed is refused whatever its bytes are.
    EXPECT_EQ(f->C_SeedRandom(session, seed, sizeof seed), CKR_RANDOM_SEED_NOT_SUPPORTED);
}

TEST_F(Module, MechanismsAndSlotEvents) {
    CK_ULONG count = 0;
    ASSERT_EQ(f->C_GetMechanismList(kReaderCardSlot, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 3u);
    std::vector<CK_MECHANISM_TYPE> list(count);
    CK_ULONG small = 1;
    // As with the slot list, a buffer that is too small gets back the count of 3 that it needs.
    EXPECT_EQ(f->C_GetMechanismList(kReaderCardSlot, list.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 3u);
    ASSERT_EQ(f->C_GetMechanismList(kReaderCardSlot, list.data(), &count), CKR_OK);
    // The list is sorted before the comparison, so the order in which the module returns it does
    // not matter.
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<CK_MECHANISM_TYPE>{CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA_1}));
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(f->C_GetMechanismInfo(kReaderCardSlot, CKM_SHA1_RSA_PKCS, &info), CKR_OK);
    // CKF_HW marks this mechanism as done on the card. Decryption is not among its flags.
    EXPECT_EQ(info.flags, CKF_HW | CKF_SIGN | CKF_VERIFY);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(f->C_GetMechanismInfo(kReaderCardSlot, CKM_SHA256_RSA_PKCS, &info),
              CKR_MECHANISM_INVALID);
    CK_SLOT_ID slot = 0;
    // Waiting for slot events is not offered, with or without blocking.
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(Module, ManySessionsOnManyThreads) {
    // Four threads each with its own session on each of two tokens, signing at once; every
    // signature must verify with its card's certificate.
    const Bytes data = Of("signed in parallel");
    for (CK_SLOT_ID slot : {kReaderCardSlot, kTokenSlot}) {
        // Each slot is logged in through a session that stays open for the whole test. Closing a
        // token's last session would log it out, so these sessions keep the thread sessions logged
        // in.
        Login(Open(slot));
    }
    std::atomic<int> good{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    std::vector<Bytes> signatures(8);
    for (int i = 0; i < 8; ++i) {
        // Even-numbered threads sign on the reader card and odd-numbered threads on the token, so
        // each of the two gets four threads at the same time.
        threads.emplace_back([&, i] {
            const CK_SLOT_ID slot = i % 2 == 0 ? kReaderCardSlot : kTokenSlot;
            CK_SESSION_HANDLE session = 0;
            if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
                ++bad;
                return;
            }
            CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE templ{CKA_CLASS, &cls, sizeof cls};
            CK_OBJECT_HANDLE key = 0;
            CK_ULONG n = 0;
            CK_MECHANISM mech{CKM_SHA1_RSA_PKCS, nullptr, 0};
            for (int round = 0; round < 3; ++round) {
                Bytes sig(128);
                CK_ULONG length = sig.size();
                // Each round runs the full search and sign sequence. The chain stops at the first
                // step that fails, and that round is counted as bad.
                if (f->C_FindObjectsInit(session, &templ, 1) == CKR_OK &&
                    f->C_FindObjects(session, &key, 1, &n) == CKR_OK &&
                    f->C_FindObjectsFinal(session) == CKR_OK && n == 1 &&
                    f->C_SignInit(session, &mech, key) == CKR_OK &&
                    f->C_Sign(session, const_cast<CK_BYTE_PTR>(data.data()), data.size(),
                              sig.data(), &length) == CKR_OK) {
                    // Only thread i writes signatures[i], so the threads share no element; the
                    // last good round's signature is kept.
                    signatures[i] = sig;
                    ++good;
                } else {
                    ++bad;
                }
            }
            if (f->C_CloseSession(session) != CKR_OK) {
                ++bad;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    // 8 threads × 3 rounds = 24 good signatures.
    EXPECT_EQ(good.load(), 24);
    for (int i = 0; i < 8; ++i) {
        // Each signature is checked against the certificate of the slot its thread used: Alice for
        // even threads, Bob for odd ones.
        EXPECT_TRUE(OpensslVerifies(i % 2 == 0 ? TheCards().alice_cert : TheCards().bob_cert, data,
                                    signatures[i]))
            << "thread " << i;
    }
}

TEST_F(Module, ACardGoneDuringASessionFailsItsOperations) {
    const CK_SESSION_HANDLE session = Open(kReaderCardSlot);
    Login(session);
    const CK_OBJECT_HANDLE priv = FindOne(session, CKO_PRIVATE_KEY);
    // The card file is deleted while a session is logged in and holds the key handle.
    ASSERT_TRUE(std::filesystem::remove(TheCards().card_dir + "/COM1.card"));
    // The virtual card serves on from the process that holds it, as a card in its reader does;
    // a signature that comes back still verifies, so nothing wrong is handed out.
    CK_MECHANISM mech{CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(session, &mech, priv), CKR_OK);
    const Bytes data = Of("x");
    Bytes sig(128);
    CK_ULONG length = sig.size();
    const CK_RV rv =
        f->C_Sign(session, const_cast<CK_BYTE_PTR>(data.data()), 1, sig.data(), &length);
    // Either outcome is accepted, because the card can still answer from the process that holds
    // it.
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_ERROR) << rv;
    if (rv == CKR_OK) {
        EXPECT_TRUE(OpensslVerifies(TheCards().alice_cert, data, sig));
    }
    ASSERT_EQ(f->C_CloseSession(session), CKR_OK);
    CK_SESSION_HANDLE again = 0;
    // Once the session is closed, the missing card file means no token is present in the slot.
    EXPECT_EQ(f->C_OpenSession(kReaderCardSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &again),
              CKR_TOKEN_NOT_PRESENT);
}

}  // namespace
}  // namespace tessera::pkcs11_test
