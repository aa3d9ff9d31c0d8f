// The module under test, loaded as PKCS #11 applications load it (dlopen, C_GetFunctionList),
// and virtual cards issued for it once per test program with tessera-tool and openssl.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "cryptoki.h"

namespace tessera::pkcs11_test {

using Bytes = std::vector<unsigned char>;

inline constexpr char kPin[] = "64972053";  // a fresh card's user PIN
inline constexpr char kUnlockCode[] = "UNLOCK42";
inline constexpr CK_SLOT_ID kReaderCardSlot = 1;  // COM1: a reader card issued to Alice
inline constexpr CK_SLOT_ID kTokenSlot = 2;       // COM2: a USB token issued to Bob
inline constexpr CK_SLOT_ID kBlankSlot = 3;       // COM3: a blank card
inline constexpr CK_SLOT_ID kEmptySlot = 4;       // COM4: no card

// Runs a shell command; its exit status, standard output in *out when given.
int Shell(const std::string& command, std::string* out = nullptr);
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);
std::string Hex(const Bytes& data);

// The module's function list; the library stays loaded for the whole test program.
CK_FUNCTION_LIST* Functions();
// "issuing" or "token": the edition this run of the test program loads (TESSERA_PKCS11_EDITION).
std::string Edition();

// The issued cards and their certificates, made once (a gtest environment).
struct Cards {
    std::string work;        // the test program's folder under TMPDIR
    std::string card_dir;    // TESSERA_CARD_DIR: COM1.card .. COM3.card
    std::string pristine;    // the issued card files, copied back before every test
    std::string alice_cert;  // DER files of the certificates as tessera-tool reads them
    std::string bob_cert;
};
const Cards& TheCards();

// Puts fresh copies of the issued cards into the card folder and initialises the module;
// finalises it afterwards.
class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    CK_SESSION_HANDLE Open(CK_SLOT_ID slot, bool rw = false);
    void Login(CK_SESSION_HANDLE session, const char* pin = kPin);
    // The handles of the objects matching a class, in the order the module gives.
    std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE session);
    CK_OBJECT_HANDLE FindOne(CK_SESSION_HANDLE session, CK_OBJECT_CLASS object_class);
    Bytes Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    CK_FLAGS TokenFlags(CK_SLOT_ID slot);
    // Signs with the card's private key; the CKR value, the signature in *signature.
    CK_RV Sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, const Bytes& data,
               Bytes* signature);
    // Checks a SHA-1 RSA signature of `data` with openssl and the certificate file.
    static bool OpensslVerifies(const std::string& cert, const Bytes& data, const Bytes& signature);

    CK_FUNCTION_LIST* f = nullptr;
    bool initialized_ = false;
};

}  // namespace tessera::pkcs11_test
