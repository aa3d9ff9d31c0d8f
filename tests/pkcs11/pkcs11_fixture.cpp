/*
 * Provides a googletest fixture and helpers for testing a PKCS#11 module loaded at runtime from
 * the path in TESSERA_PKCS11_MODULE. A global environment, registered during static
 * initialization, runs once per test program: it makes a temporary work directory, creates a test
 * CA with openssl, and uses the tool to build three card files in a pristine directory, issue
 * certificates onto two of them and export those certificates as DER. It then points
 * TESSERA_CARD_DIR at a separate cards directory and publishes the Cards record through g_cards.
 * Each ModuleTest copies the pristine cards over the working ones before C_Initialize and
 * finalizes in TearDown, so one test's changes to a card do not reach the next. The helper methods
 * wrap common module calls with gtest checks, and OpensslVerifies cross-checks a signature against
 * a certificate outside the module.
 */
#include "pkcs11_fixture.h"

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tessera::pkcs11_test {
namespace fs = std::filesystem;

// Runs the command through the shell and captures only its stdout. It returns the exit code, or -1
// when popen fails or the command did not exit normally. The output is stored even when the
// command fails.
int Shell(const std::string& command, std::string* out) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, n);
    }
    const int status = pclose(pipe);
    if (out != nullptr) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened yields an empty vector rather than an error.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// Produces two uppercase digits per byte, high nibble first; for example {0x3F, 0x0A} gives
// "3F0A", and empty input gives "".
std::string Hex(const Bytes& data) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : data) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

std::string Edition() {
    const char* edition = std::getenv("TESSERA_PKCS11_EDITION");
    return edition != nullptr ? edition : "issuing";
}

// The lambda runs once per process, so a failed load leaves null cached and later calls return it
// without retrying or reporting again.
CK_FUNCTION_LIST* Functions() {
    static CK_FUNCTION_LIST* list = [] {
        const char* path = std::getenv("TESSERA_PKCS11_MODULE");
        if (path == nullptr) {
            ADD_FAILURE() << "TESSERA_PKCS11_MODULE is not set";
            return static_cast<CK_FUNCTION_LIST*>(nullptr);
        }
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
            return static_cast<CK_FUNCTION_LIST*>(nullptr);
        }
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
        CK_FUNCTION_LIST* functions = nullptr;
        if (get == nullptr || get(&functions) != CKR_OK) {
            ADD_FAILURE() << "no function list from " << path;
        }
        return functions;
    }();
    return list;
}

namespace {

// Stays null until CardsEnvironment::SetUp reaches its end, so any failed setup step leaves it
// null.
Cards* g_cards = nullptr;

std::string Tool() {
    const char* tool = std::getenv("TESSERA_TOOL");
    return tool != nullptr ? tool : "tessera-tool";
}

class CardsEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/tessera-p11-XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so pattern holds the real directory name
        // afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        cards_.work = pattern;
        cards_.card_dir = cards_.work + "/cards";
        cards_.pristine = cards_.work + "/pristine";
        fs::create_directories(cards_.card_dir);
        fs::create_directories(cards_.pristine);
        const std::string& w = cards_.work;
        // Setup commands write cards into pristine; tests only ever see copies of them.
        const std::string tool = Tool() + " --card-dir " + cards_.pristine + " ";
        // Each command truncates setup.log, so the log printed on a failure holds only that
        // command's output.
        const std::string quiet = " >" + w + "/setup.log 2>&1";
        // The signing algorithm here matches the -sha1 digest that OpensslVerifies checks against.
        ASSERT_EQ(Shell("cd " + w +
                        " && openssl req -x509 -newkey rsa:1024 -sha1 -nodes -days 3650 "
                        "-subj '/CN=Tessera Test CA' -keyout ca.key -out ca.pem" +
                        quiet),
                  0);
        ASSERT_EQ(Shell(tool + "card new " + cards_.pristine + "/COM1.card --kind reader" + quiet),
                  0);
        ASSERT_EQ(Shell(tool + "card new " + cards_.pristine + "/COM2.card --kind token" + quiet),
                  0);
        ASSERT_EQ(Shell(tool + "card new " + cards_.pristine + "/COM3.card --kind reader" + quiet),
                  0);
        const std::string issue = "cd " + w + " && TESSERA_UNLOCK_CODE=" + kUnlockCode + " " +
                                  tool + "issue --ca-key ca.key --ca-cert ca.pem ";
        // A failed ASSERT returns from SetUp at once, skipping every later step, including the
        // assignment of g_cards.
        ASSERT_EQ(Shell(issue + "-p 1 --holder 'Alice Example'" + quiet), 0)
            << ReadFile(w + "/setup.log").data();
        ASSERT_EQ(Shell(issue + "-p 2 --holder 'Bob Token'" + quiet), 0);
        cards_.alice_cert = w + "/alice.der";
        cards_.bob_cert = w + "/bob.der";
        ASSERT_EQ(Shell(tool + "-p 1 cert read -o " + cards_.alice_cert + quiet), 0);
        ASSERT_EQ(Shell(tool + "-p 2 cert read -o " + cards_.bob_cert + quiet), 0);
        // Set last, so the module reads only the per-test copies in card_dir.
        setenv("TESSERA_CARD_DIR", cards_.card_dir.c_str(), 1);
        g_cards = &cards_;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(cards_.work, ec);
    }

  private:
    Cards cards_;
};

// googletest takes ownership of the environment and calls its SetUp before the first test.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new CardsEnvironment);

}  // namespace

// Valid only after the environment's SetUp has completed; otherwise this dereferences null.
const Cards& TheCards() {
    return *g_cards;
}

void ModuleTest::SetUp() {
    ASSERT_NE(g_cards, nullptr) << "the cards were not issued";
    f = Functions();
    ASSERT_NE(f, nullptr);
    for (const char* name : {"COM1.card", "COM2.card", "COM3.card"}) {
        fs::copy_file(g_cards->pristine + "/" + name, g_cards->card_dir + "/" + name,
                      fs::copy_options::overwrite_existing);
    }
    // CKF_OS_LOCKING_OK without mutex callbacks lets the module use native OS locking.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    // Set only after a successful C_Initialize, so TearDown does not finalize a module that was
    // never initialized.
    initialized_ = true;
}

void ModuleTest::TearDown() {
    if (initialized_) {
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
}

CK_SESSION_HANDLE ModuleTest::Open(CK_SLOT_ID slot, bool rw) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // PKCS#11 requires CKF_SERIAL_SESSION on every C_OpenSession call.
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
    EXPECT_EQ(f->C_OpenSession(slot, flags, nullptr, nullptr, &session), CKR_OK);
    return session;
}

void ModuleTest::Login(CK_SESSION_HANDLE session, const char* pin) {
    auto* bytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
    // The PIN must be null-terminated, since its length comes from strlen. A failed ASSERT here
    // returns only from this helper, and the calling test goes on.
    ASSERT_EQ(f->C_Login(session, CKU_USER, bytes, std::strlen(pin)), CKR_OK);
}

std::vector<CK_OBJECT_HANDLE> ModuleTest::FindAll(CK_SESSION_HANDLE session) {
    std::vector<CK_OBJECT_HANDLE> all;
    // An empty template matches every object the session can see.
    EXPECT_EQ(f->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE objects[2];
    CK_ULONG count = 0;
    do {
        // Fetches in batches of two until a batch comes back short: 5 objects arrive as 2, 2, 1; 4
        // objects arrive as 2, 2, 0.
        EXPECT_EQ(f->C_FindObjects(session, objects, 2, &count), CKR_OK);
        all.insert(all.end(), objects, objects + count);
    } while (count == 2);
    EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
    return all;
}

CK_OBJECT_HANDLE ModuleTest::FindOne(CK_SESSION_HANDLE session, CK_OBJECT_CLASS object_class) {
    CK_ATTRIBUTE templ{CKA_CLASS, &object_class, sizeof object_class};
    EXPECT_EQ(f->C_FindObjectsInit(session, &templ, 1), CKR_OK);
    // Asks for up to four matches so that duplicates show up; two private keys, for example, give
    // count 2, a failed expectation and CK_INVALID_HANDLE.
    CK_OBJECT_HANDLE objects[4];
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_FindObjects(session, objects, 4, &count), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(count, 1u) << "objects of class " << object_class;
    return count == 1 ? objects[0] : CK_INVALID_HANDLE;
}

Bytes ModuleTest::Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_TYPE type) {
    // The first call, with a null buffer, only reports the length; the second fills a buffer of
    // that size.
    CK_ATTRIBUTE templ{type, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(session, object, &templ, 1), CKR_OK) << "attribute " << type;
    Bytes value(templ.ulValueLen);
    templ.pValue = value.data();
    EXPECT_EQ(f->C_GetAttributeValue(session, object, &templ, 1), CKR_OK);
    value.resize(templ.ulValueLen);
    return value;
}

CK_FLAGS ModuleTest::TokenFlags(CK_SLOT_ID slot) {
    // Zero-initialized, so a failed call reports no flags.
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f->C_GetTokenInfo(slot, &info), CKR_OK);
    return info.flags;
}

CK_RV ModuleTest::Sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, const Bytes& data,
                       Bytes* signature) {
    CK_MECHANISM mech{mechanism, nullptr, 0};
    const CK_OBJECT_HANDLE key = FindOne(session, CKO_PRIVATE_KEY);
    if (const CK_RV rv = f->C_SignInit(session, &mech, key); rv != CKR_OK) {
        return rv;
    }
    // 256 bytes holds an RSA signature for moduli up to 2048 bits. If C_SignInit fails, *signature
    // is left untouched; if C_Sign fails, it becomes empty.
    Bytes out(256);
    CK_ULONG length = out.size();
    const CK_RV rv =
        f->C_Sign(session, const_cast<CK_BYTE_PTR>(data.data()), data.size(), out.data(), &length);
    out.resize(rv == CKR_OK ? length : 0);
    *signature = out;
    return rv;
}

bool ModuleTest::OpensslVerifies(const std::string& cert, const Bytes& data,
                                 const Bytes& signature) {
    const std::string w = TheCards().work;
    WriteFile(w + "/check.data", data);
    WriteFile(w + "/check.sig", signature);
    // Extracts the certificate's public key and checks the signature over a SHA-1 digest. cert is
    // resolved relative to the work directory, and the fixed check.* files are overwritten on each
    // call.
    const std::string command = "cd " + w + " && openssl x509 -inform DER -in " + cert +
                                " -pubkey -noout > check.pub && openssl dgst -sha1 -verify "
                                "check.pub -signature check.sig check.data >/dev/null 2>&1";
    return Shell(command) == 0;
}

}  // namespace tessera::pkcs11_test
