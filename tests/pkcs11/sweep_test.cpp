// Every function of the function list with null pointers, a session handle that names no
// session, a slot that does not exist and handles of no object: each gives its CKR_ value,
// before C_Initialize as well as after.
#include <functional>
#include <set>
#include <string>

#include "pkcs11_fixture.h"

namespace tessera::pkcs11_test {
namespace {

// Handle values the tests take as naming nothing. In kBad they fill every handle argument, and the
// bad_handle column expects CKR_SESSION_HANDLE_INVALID, CKR_SLOT_ID_INVALID or
// CKR_FUNCTION_NOT_SUPPORTED for them.
constexpr CK_SESSION_HANDLE kNoSession = 0x7777;
constexpr CK_SLOT_ID kNoSlot = 99;
constexpr CK_OBJECT_HANDLE kNoObject = 0x0BAD;
// All bits set, so it is not one of the CKR_ codes the table uses. It marks a null_pointers cell
// that the second test skips. The two rows using it call C_CloseSession and C_CloseAllSessions
// with the bad constants directly and ignore `h`, so a run with real handles would only repeat the
// bad-handle check.
constexpr CK_RV kNotUsed = ~static_cast<CK_RV>(0);

// The handles a Case's lambda draws from. kBad holds only invalid values. The initialised test
// builds one set from a live session on the reader card, then a second set with the same numbers
// after that session is closed.
struct Handles {
    CK_SESSION_HANDLE session;  // a session of the reader card, not logged in
    CK_SLOT_ID slot;
    CK_OBJECT_HANDLE object;  // the certificate
    // A key that exists but cannot sign, so C_SignInit with it must give
    // CKR_KEY_FUNCTION_NOT_PERMITTED. Rows for unsupported functions pass it only as a handle.
    CK_OBJECT_HANDLE key;     // the public key
};

using Call = std::function<CK_RV(CK_FUNCTION_LIST*, const Handles&)>;

// One row of the table: a call and the result expected from it in three situations.
// BeforeInitialize reads only `uninitialised`; BadHandlesAndNullPointers reads the other two.
struct Case {
    const char* name;
    Call call;
    CK_RV uninitialised;  // before C_Initialize
    CK_RV bad_handle;     // with kNoSession / kNoSlot / kNoObject in place of real handles
    // Rows named "(no object)", "(no key)", "(certificate)" and the like pass valid pointers, so
    // this column holds the code for their other wrong argument instead.
    CK_RV null_pointers;  // with real handles and null pointers
};

// Non-const so their addresses fit CK_MECHANISM_PTR. g_rsa is a real mechanism, so the rows that
// use it fail only on the key handle. g_sha1 is a digest mechanism handed to C_VerifyInit, where
// CKR_MECHANISM_INVALID is expected.
CK_MECHANISM g_rsa{CKM_RSA_PKCS, nullptr, 0};
CK_MECHANISM g_sha1{CKM_SHA_1, nullptr, 0};

// Short names for the codes most rows expect. A row with NS in all three columns says the function
// is refused before initialisation, handles or arguments are looked at.
#define NI CKR_CRYPTOKI_NOT_INITIALIZED
#define NS CKR_FUNCTION_NOT_SUPPORTED
#define SH CKR_SESSION_HANDLE_INVALID
#define AB CKR_ARGUMENTS_BAD
#define ON CKR_OPERATION_NOT_INITIALIZED

// `h` holds either the real handles or the bad ones, as the column asks.
const std::vector<Case>& Cases() {
    // Built once, on the first call, and shared by all three tests. The bad-handle rows also pass
    // null pointers, so an SH there means the session handle is checked before the pointers.
    // Likewise, an NI in the first column means initialisation is checked before either.
    static const std::vector<Case> cases = {
        {"C_GetInfo", [](auto* f, auto&) { return f->C_GetInfo(nullptr); }, NI, AB, AB},
        {"C_GetSlotList",
         [](auto* f, auto&) { return f->C_GetSlotList(CK_TRUE, nullptr, nullptr); }, NI, AB, AB},
        {"C_GetSlotInfo", [](auto* f, auto& h) { return f->C_GetSlotInfo(h.slot, nullptr); }, NI,
         CKR_SLOT_ID_INVALID, AB},
        {"C_GetTokenInfo", [](auto* f, auto& h) { return f->C_GetTokenInfo(h.slot, nullptr); }, NI,
         CKR_SLOT_ID_INVALID, AB},
        {"C_WaitForSlotEvent",
         [](auto* f, auto&) { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); }, NI,
         AB, AB},
        {"C_GetMechanismList",
         [](auto* f, auto& h) { return f->C_GetMechanismList(h.slot, nullptr, nullptr); }, NI,
         CKR_SLOT_ID_INVALID, AB},
        {"C_GetMechanismInfo",
         [](auto* f, auto& h) { return f->C_GetMechanismInfo(h.slot, CKM_RSA_PKCS, nullptr); }, NI,
         CKR_SLOT_ID_INVALID, AB},
        {"C_InitToken",
         [](auto* f, auto& h) { return f->C_InitToken(h.slot, nullptr, 0, nullptr); }, NS, NS, NS},
        {"C_InitPIN", [](auto* f, auto& h) { return f->C_InitPIN(h.session, nullptr, 0); }, NS, NS,
         NS},
        {"C_SetPIN",
         [](auto* f, auto& h) { return f->C_SetPIN(h.session, nullptr, 8, nullptr, 8); }, NI, SH,
         AB},
        {"C_OpenSession",
         [](auto* f, auto& h) {
             // The slot is checked before the null session-out pointer. With kNoSlot the row gives
             // CKR_SLOT_ID_INVALID; with kReaderCardSlot it gives CKR_ARGUMENTS_BAD, and no
             // session is opened.
             return f->C_OpenSession(h.slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr);
         },
         NI, CKR_SLOT_ID_INVALID, AB},
        {"C_CloseSession", [](auto* f, auto&) { return f->C_CloseSession(kNoSession); }, NI, SH,
         kNotUsed},
        {"C_CloseAllSessions", [](auto* f, auto&) { return f->C_CloseAllSessions(kNoSlot); }, NI,
         CKR_SLOT_ID_INVALID, kNotUsed},
        {"C_GetSessionInfo",
         [](auto* f, auto& h) { return f->C_GetSessionInfo(h.session, nullptr); }, NI, SH, AB},
        {"C_GetOperationState",
         [](auto* f, auto& h) { return f->C_GetOperationState(h.session, nullptr, nullptr); }, NS,
         NS, NS},
        {"C_SetOperationState",
         [](auto* f, auto& h) { return f->C_SetOperationState(h.session, nullptr, 0, 0, 0); }, NS,
         NS, NS},
        {"C_Login", [](auto* f, auto& h) { return f->C_Login(h.session, CKU_USER, nullptr, 8); },
         NI, SH, AB},
        {"C_Logout", [](auto* f, auto& h) { return f->C_Logout(h.session); }, NI, SH,
         CKR_USER_NOT_LOGGED_IN},
        {"C_CreateObject",
         [](auto* f, auto& h) { return f->C_CreateObject(h.session, nullptr, 1, nullptr); }, NS, NS,
         NS},
        {"C_CopyObject",
         [](auto* f, auto& h) { return f->C_CopyObject(h.session, h.object, nullptr, 1, nullptr); },
         NS, NS, NS},
        {"C_DestroyObject",
         [](auto* f, auto& h) { return f->C_DestroyObject(h.session, h.object); }, NS, NS, NS},
        {"C_GetObjectSize",
         [](auto* f, auto& h) { return f->C_GetObjectSize(h.session, h.object, nullptr); }, NI, SH,
         AB},
        {"C_GetObjectSize(no object)",
         [](auto* f, auto& h) {
             // A valid size pointer, so only the object handle is wrong. With a real session the
             // result is CKR_OBJECT_HANDLE_INVALID; with kBad the session check comes first and
             // gives SH.
             CK_ULONG size = 0;
             return f->C_GetObjectSize(h.session, kNoObject, &size);
         },
         NI, SH, CKR_OBJECT_HANDLE_INVALID},
        {"C_GetAttributeValue",
         [](auto* f, auto& h) { return f->C_GetAttributeValue(h.session, h.object, nullptr, 1); },
         NI, SH, AB},
        {"C_GetAttributeValue(no object)",
         [](auto* f, auto& h) {
             // A null pValue with length 0 is a size query, so the missing object is the only
             // fault left in the call.
             CK_ATTRIBUTE a{CKA_CLASS, nullptr, 0};
             return f->C_GetAttributeValue(h.session, kNoObject, &a, 1);
         },
         NI, SH, CKR_OBJECT_HANDLE_INVALID},
        {"C_SetAttributeValue",
         [](auto* f, auto& h) { return f->C_SetAttributeValue(h.session, h.object, nullptr, 1); },
         NS, NS, NS},
        {"C_FindObjectsInit",
         [](auto* f, auto& h) { return f->C_FindObjectsInit(h.session, nullptr, 1); }, NI, SH, AB},
        {"C_FindObjects",
         [](auto* f, auto& h) { return f->C_FindObjects(h.session, nullptr, 1, nullptr); }, NI, SH,
         AB},
        {"C_FindObjectsFinal", [](auto* f, auto& h) { return f->C_FindObjectsFinal(h.session); },
         NI, SH, ON},
        {"C_EncryptInit",
         [](auto* f, auto& h) { return f->C_EncryptInit(h.session, nullptr, h.key); }, NI, SH, AB},
        {"C_EncryptInit(no key)",
         [](auto* f, auto& h) { return f->C_EncryptInit(h.session, &g_rsa, kNoObject); }, NI, SH,
         CKR_KEY_HANDLE_INVALID},
        {"C_Encrypt",
         [](auto* f, auto& h) { return f->C_Encrypt(h.session, nullptr, 4, nullptr, nullptr); }, NI,
         SH, ON},
        {"C_EncryptUpdate",
         [](auto* f, auto& h) {
             // Multi-part encryption is refused outright: NS in every column, even with a real
             // session and before C_Initialize.
             return f->C_EncryptUpdate(h.session, nullptr, 4, nullptr, nullptr);
         },
         NS, NS, NS},
        {"C_EncryptFinal",
         [](auto* f, auto& h) { return f->C_EncryptFinal(h.session, nullptr, nullptr); }, NS, NS,
         NS},
        {"C_DecryptInit",
         [](auto* f, auto& h) { return f->C_DecryptInit(h.session, nullptr, h.key); }, NI, SH, AB},
        {"C_EncryptInit(certificate)",
         [](auto* f, auto& h) { return f->C_EncryptInit(h.session, &g_rsa, h.object); }, NI, SH,
         CKR_KEY_HANDLE_INVALID},
        {"C_Decrypt",
         [](auto* f, auto& h) { return f->C_Decrypt(h.session, nullptr, 128, nullptr, nullptr); },
         NI, SH, ON},
        {"C_DecryptUpdate",
         [](auto* f, auto& h) {
             // Multi-part decryption, like encryption, is not supported in any state.
             return f->C_DecryptUpdate(h.session, nullptr, 4, nullptr, nullptr);
         },
         NS, NS, NS},
        {"C_DecryptFinal",
         [](auto* f, auto& h) { return f->C_DecryptFinal(h.session, nullptr, nullptr); }, NS, NS,
         NS},
        {"C_DigestInit", [](auto* f, auto& h) { return f->C_DigestInit(h.session, nullptr); }, NI,
         SH, AB},
        {"C_Digest",
         [](auto* f, auto& h) { return f->C_Digest(h.session, nullptr, 4, nullptr, nullptr); }, NI,
         SH, ON},
        {"C_DigestUpdate",
         [](auto* f, auto& h) { return f->C_DigestUpdate(h.session, nullptr, 4); }, NI, SH, ON},
        {"C_DigestKey", [](auto* f, auto& h) { return f->C_DigestKey(h.session, h.key); }, NS, NS,
         NS},
        {"C_DigestFinal",
         [](auto* f, auto& h) { return f->C_DigestFinal(h.session, nullptr, nullptr); }, NI, SH,
         ON},
        {"C_SignInit", [](auto* f, auto& h) { return f->C_SignInit(h.session, nullptr, h.key); },
         NI, SH, AB},
        {"C_SignInit(public key)",
         [](auto* f, auto& h) { return f->C_SignInit(h.session, &g_rsa, h.key); }, NI, SH,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"C_Sign",
         [](auto* f, auto& h) { return f->C_Sign(h.session, nullptr, 4, nullptr, nullptr); }, NI,
         SH, ON},
        {"C_SignUpdate", [](auto* f, auto& h) { return f->C_SignUpdate(h.session, nullptr, 4); },
         NI, SH, ON},
        {"C_SignFinal",
         [](auto* f, auto& h) { return f->C_SignFinal(h.session, nullptr, nullptr); }, NI, SH, ON},
        {"C_SignRecoverInit",
         [](auto* f, auto& h) { return f->C_SignRecoverInit(h.session, nullptr, h.key); }, NS, NS,
         NS},
        {"C_SignRecover",
         [](auto* f, auto& h) { return f->C_SignRecover(h.session, nullptr, 4, nullptr, nullptr); },
         NS, NS, NS},
        {"C_VerifyInit",
         [](auto* f, auto& h) { return f->C_VerifyInit(h.session, nullptr, h.key); }, NI, SH, AB},
        {"C_VerifyInit(digest mechanism)",
         [](auto* f, auto& h) { return f->C_VerifyInit(h.session, &g_sha1, h.key); }, NI, SH,
         CKR_MECHANISM_INVALID},
        {"C_Verify",
         [](auto* f, auto& h) { return f->C_Verify(h.session, nullptr, 4, nullptr, 128); }, NI, SH,
         ON},
        {"C_VerifyUpdate",
         [](auto* f, auto& h) { return f->C_VerifyUpdate(h.session, nullptr, 4); }, NI, SH, ON},
        {"C_VerifyFinal",
         [](auto* f, auto& h) { return f->C_VerifyFinal(h.session, nullptr, 128); }, NI, SH, ON},
        {"C_VerifyRecoverInit",
         [](auto* f, auto& h) { return f->C_VerifyRecoverInit(h.session, nullptr, h.key); }, NS, NS,
         NS},
        {"C_VerifyRecover",
         [](auto* f, auto& h) {
             return f->C_VerifyRecover(h.session, nullptr, 4, nullptr, nullptr);
         },
         NS, NS, NS},
        {"C_DigestEncryptUpdate",
         [](auto* f, auto& h) {
             // The combined update functions expect NS in every column, as the row above does.
             return f->C_DigestEncryptUpdate(h.session, nullptr, 4, nullptr, nullptr);
         },
         NS, NS, NS},
        {"C_DecryptDigestUpdate",
         [](auto* f, auto& h) {
             return f->C_DecryptDigestUpdate(h.session, nullptr, 4, nullptr, nullptr);
         },
         NS, NS, NS},
        {"C_SignEncryptUpdate",
         [](auto* f, auto& h) {
             return f->C_SignEncryptUpdate(h.session, nullptr, 4, nullptr, nullptr);
         },
         NS, NS, NS},
        {"C_DecryptVerifyUpdate",
         [](auto* f, auto& h) {
             return f->C_DecryptVerifyUpdate(h.session, nullptr, 4, nullptr, nullptr);
         },
         NS, NS, NS},
        {"C_GenerateKey",
         [](auto* f, auto& h) { return f->C_GenerateKey(h.session, nullptr, nullptr, 1, nullptr); },
         NS, NS, NS},
        {"C_GenerateKeyPair",
         [](auto* f, auto& h) {
             // Key creation and key management (C_GenerateKey through C_DeriveKey) are
             // unsupported. These rows pass the real public key handle, and NS is still expected.
             return f->C_GenerateKeyPair(h.session, nullptr, nullptr, 1, nullptr, 1, nullptr,
                                         nullptr);
         },
         NS, NS, NS},
        {"C_WrapKey",
         [](auto* f, auto& h) {
             return f->C_WrapKey(h.session, nullptr, h.key, h.key, nullptr, nullptr);
         },
         NS, NS, NS},
        {"C_UnwrapKey",
         [](auto* f, auto& h) {
             return f->C_UnwrapKey(h.session, nullptr, h.key, nullptr, 4, nullptr, 1, nullptr);
         },
         NS, NS, NS},
        {"C_DeriveKey",
         [](auto* f, auto& h) {
             return f->C_DeriveKey(h.session, nullptr, h.key, nullptr, 1, nullptr);
         },
         NS, NS, NS},
        {"C_SeedRandom", [](auto* f, auto& h) { return f->C_SeedRandom(h.session, nullptr, 4); },
         NI, SH, AB},
        {"C_GenerateRandom",
         [](auto* f, auto& h) {
             // The largest CK_ULONG with a null buffer. With a real session the expected result is
             // CKR_ARGUMENTS_BAD.
             return f->C_GenerateRandom(h.session, nullptr, ~static_cast<CK_ULONG>(0));
         },
         NI, SH, AB},
        {"C_GetFunctionStatus", [](auto* f, auto& h) { return f->C_GetFunctionStatus(h.session); },
         CKR_FUNCTION_NOT_PARALLEL, CKR_FUNCTION_NOT_PARALLEL, CKR_FUNCTION_NOT_PARALLEL},
        {"C_CancelFunction", [](auto* f, auto& h) { return f->C_CancelFunction(h.session); },
         CKR_FUNCTION_NOT_PARALLEL, CKR_FUNCTION_NOT_PARALLEL, CKR_FUNCTION_NOT_PARALLEL},
    };
    // The same vector on every call. The first test counts its distinct function names, the part
    // before any '('.
    return cases;
}

// The only handles usable before C_Initialize, since no real session or object exists then. After
// initialisation the same values fill the bad-handle column.
const Handles kBad{kNoSession, kNoSlot, kNoObject, kNoObject};

TEST(Sweep, TheFunctionListIsWholeAndNamesItsVersion) {
    CK_FUNCTION_LIST* f = Functions();
    ASSERT_NE(f, nullptr);
    // The list must report Cryptoki version 2.40.
    EXPECT_EQ(f->version.major, 2);
    EXPECT_EQ(f->version.minor, 40);
    // Every entry after the version is a function.
    const auto* first = reinterpret_cast<const unsigned char*>(&f->C_Initialize);
    const auto* end = reinterpret_cast<const unsigned char*>(f) + sizeof *f;
    // The `p + sizeof(void*) <= end` bound stops before any partial trailing word.
    for (const unsigned char* p = first; p + sizeof(void*) <= end; p += sizeof(void*)) {
        void* entry = nullptr;
        // memcpy copies the entry's bytes into a void*, so no function pointer is converted
        // through a cast.
        std::memcpy(&entry, p, sizeof entry);
        // The byte offset from C_Initialize. On a 64-bit build, offset 8 is the second entry,
        // C_Finalize.
        EXPECT_NE(entry, nullptr) << "entry at offset " << (p - first);
    }
    // Called through the list with nowhere to store the result, it must give CKR_ARGUMENTS_BAD,
    // and this works without C_Initialize.
    EXPECT_EQ(f->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    // The table covers every function but the three the lifecycle tests take.
    std::set<std::string> names;
    for (const Case& c : Cases()) {
        std::string name = c.name;
        // Cuts "C_GetObjectSize(no object)" to "C_GetObjectSize", so variant rows count once with
        // their function.
        names.insert(name.substr(0, name.find('(')));
    }
    // C_Initialize, C_Finalize and C_GetFunctionList have no row, so 65 distinct names are
    // expected out of the 68 functions the list holds.
    EXPECT_EQ(names.size(), 68u - 3u);
}

// A plain TEST, not the ModuleTest fixture, so nothing here calls C_Initialize. This test needs
// the module to be uninitialised when it runs.
TEST(Sweep, BeforeInitialize) {
    CK_FUNCTION_LIST* f = Functions();
    ASSERT_NE(f, nullptr);
    // Finalising an uninitialised module must also give CKR_CRYPTOKI_NOT_INITIALIZED. This
    // confirms the state the loop below relies on.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    for (const Case& c : Cases()) {
        // Every row runs with kBad. An NI result here shows that the handle and pointer checks
        // come after the initialisation check.
        EXPECT_EQ(c.call(f, kBad), c.uninitialised) << c.name;
    }
}

// Takes SetUp and TearDown from ModuleTest: fresh card copies and C_Initialize before each test,
// C_Finalize after.
class SweepInitialised : public ModuleTest {};

TEST_F(SweepInitialised, BadHandlesAndNullPointers) {
    // A read-only session that is not logged in. That is why C_Logout with it expects
    // CKR_USER_NOT_LOGGED_IN.
    const CK_SESSION_HANDLE session = Open(kReaderCardSlot);
    // The certificate and the public key are real objects, so in the null_pointers column the null
    // pointer is the only fault.
    const Handles real{session, kReaderCardSlot, FindOne(session, CKO_CERTIFICATE),
                       FindOne(session, CKO_PUBLIC_KEY)};
    for (const Case& c : Cases()) {
        EXPECT_EQ(c.call(f, kBad), c.bad_handle) << c.name << " with bad handles";
        // Skips the two rows whose lambdas ignore `h`.
        if (c.null_pointers != kNotUsed) {
            EXPECT_EQ(c.call(f, real), c.null_pointers) << c.name << " with null pointers";
        }
    }
    // Handles of a closed session are as bad as ones never given out.
    EXPECT_EQ(f->C_CloseSession(session), CKR_OK);
    const Handles closed{session, kReaderCardSlot, real.object, real.key};
    for (const Case& c : Cases()) {
        // Only rows that check the session first, those whose bad_handle is SH, are re-run. Rows
        // expecting NS or a slot code take no session or refuse before looking at it.
        if (c.bad_handle == SH) {
            // The C_CloseSession row passes kNoSession, not h.session, so here it repeats the
            // kNoSession check.
            EXPECT_EQ(c.call(f, closed), SH) << c.name << " on a closed session";
        }
    }
}

}  // namespace
}  // namespace tessera::pkcs11_test
