/*
 * Turns the environment set by CTest into a loaded product with resolved exports, and wraps the
 * scripted reader libraries' control functions in Scripted. Product() loads both reader libraries
 * before the product and resolves its exports once per process. Reader() picks the library the
 * edition talks to, and OpenSession() scripts a card reset through it and opens a handle. Hex,
 * ToHex and ResetData build the byte strings tests queue and expect.
 */
#include "product.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

namespace tessera::test {

Edition EditionUnderTest() {
    const char* edition = std::getenv("TESSERA_EDITION");
    // Any value other than exactly "token", unset included, selects the issuing edition.
    return (edition != nullptr && std::strcmp(edition, "token") == 0) ? Edition::kToken
                                                                      : Edition::kIssuing;
}

const char* EditionName() {
    return EditionUnderTest() == Edition::kToken ? "token" : "issuing";
}

void* ProductHandle() {
    // Loaded once on first use and never unloaded. A missing variable or a failed load aborts the
    // program, with the reason on stderr.
    static void* handle = [] {
        const char* path = std::getenv("TESSERA_PRODUCT");
        if (path == nullptr) {
            std::fprintf(stderr, "TESSERA_PRODUCT is not set\n");
            std::abort();
        }
        std::string error;
        void* h = OpenLibrary(path, &error);
        if (h == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", path, error.c_str());
            std::abort();
        }
        return h;
    }();
    return handle;
}

namespace {

template <typename Fn>
void Bind(Fn* slot, void* handle, const char* name) {
    void* address = FindSymbol(handle, name);
    // The address is copied into the typed slot because a void* cannot be cast to a function
    // pointer directly. A missing export leaves the slot null.
    std::memcpy(slot, &address, sizeof address);
}

}  // namespace

Api ResolveApi(void* h) {
    // A test must check a slot before calling it, since exports the edition lacks stay null.
    // Several names drop the Tessera_ prefix or add Double_.
    Api a;
    Bind(&a.InitEnv1, h, "Tessera_InitEnv1");
    Bind(&a.Init1, h, "Tessera_Init1");
    Bind(&a.ClearEnv1, h, "Tessera_ClearEnv1");
    Bind(&a.Reset1, h, "Tessera_Reset1");
    Bind(&a.IdentifyCard1, h, "Tessera_IdentifyCard1");
    Bind(&a.GetRanum1, h, "Tessera_GetRanum1");
    Bind(&a.GetCardInfo1, h, "Tessera_GetCardInfo1");
    Bind(&a.LocalVerify1, h, "Tessera_LocalVerify1");
    Bind(&a.VerifyPin1, h, "Tessera_Double_VerifyPin1");
    Bind(&a.UnlockPin1, h, "Tessera_Double_UnlockPin1");
    Bind(&a.ChangeUsePin1, h, "Tessera_Double_ChangeUsePin1");
    Bind(&a.SignProc1, h, "Tessera_Double_SignProc1");
    Bind(&a.SignProcSp, h, "Tessera_Double_SignProc_Sp");
    Bind(&a.SignDigest1, h, "Tessera_Double_SignDigest1");
    Bind(&a.SignNoHash1, h, "Tessera_Sign_NoHash1");
    Bind(&a.VerifyProc1, h, "Tessera_Double_VerifyProc1");
    Bind(&a.VerifyNoHash1, h, "Tessera_Verify_NoHash1");
    Bind(&a.RsaEncrypt1, h, "Tessera_rsaPubkeyEncrypt1");
    Bind(&a.RsaDecrypt1, h, "Tessera_rsaPrikeyDecrypt1");
    Bind(&a.EncodePem, h, "EncodePEMBlock1");
    Bind(&a.DecodePem, h, "DecodePEMBlock1");
    Bind(&a.GetSignCert1, h, "Tessera_GetSignCert1");
    Bind(&a.UsrPubKey1, h, "GetUsrPubKey1");
    Bind(&a.CertInfo1, h, "GetCertInfo1");
    Bind(&a.CertVerified1, h, "GetCertVerified1");
    Bind(&a.FormatCard1, h, "Tessera_FormatCard1");
    Bind(&a.InitCard1, h, "Tessera_InitCard1");
    Bind(&a.WriteCard1, h, "Tessera_WriteCard1");
    return a;
}

Api LoadEdition(const std::string& path) {
    std::string error;
    // Each call loads and resolves afresh, unlike Product(), which caches.
    void* h = OpenLibrary(path, &error);
    if (h == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), error.c_str());
        std::abort();
    }
    return ResolveApi(h);
}

const Api& Product() {
    static const Api api = [] {
        // The scripted libraries are loaded first so that the product binds these instances.
        (void)ReaderLibrary();
        (void)UsbTokenLibrary();
        return ResolveApi(ProductHandle());
    }();
    return api;
}

Scripted::Scripted(const char* stem) {
    // A missing library is not an error: Present() then reports false. Callers check it before any
    // control method, because each one calls through its slot.
    handle_ = OpenLibrary(LibraryFileName(stem));
    if (handle_ == nullptr) {
        return;
    }
    Bind(&clear_, handle_, "Scripted_Clear");
    Bind(&set_open_, handle_, "Scripted_SetOpenResult");
    Bind(&set_reader_reset_, handle_, "Scripted_SetReaderResetResult");
    Bind(&set_close_, handle_, "Scripted_SetCloseResult");
    Bind(&queue_reset_, handle_, "Scripted_QueueReset");
    Bind(&queue_answer_, handle_, "Scripted_QueueAnswer");
    Bind(&queue_raw_, handle_, "Scripted_QueueRawAnswer");
    Bind(&set_responder_, handle_, "Scripted_SetResponder");
    Bind(&count_, handle_, "Scripted_CallCount");
    Bind(&get_call_, handle_, "Scripted_GetCall");
    Bind(&pending_, handle_, "Scripted_Pending");
    if (clear_ == nullptr) {
        handle_ = nullptr;  // a reader library that is not the scripted one
    }
}

std::vector<ScriptedCall> Scripted::Calls() const {
    // Takes the count first, then copies each recorded call by index.
    std::vector<ScriptedCall> calls(count_());
    for (uint32_t i = 0; i < calls.size(); ++i) {
        get_call_(i, &calls[i]);
    }
    return calls;
}

std::vector<std::vector<uint8_t>> Scripted::Commands() const {
    std::vector<std::vector<uint8_t>> commands;
    for (const ScriptedCall& call : Calls()) {
        if (call.kind == SCRIPTED_ICC_TSI_API) {
            // Clamped to SCRIPTED_MAX_COMMAND, so no more than that many bytes are read from
            // call.command.
            const uint32_t n = std::min<uint32_t>(call.command_length, SCRIPTED_MAX_COMMAND);
            commands.emplace_back(call.command, call.command + n);
        }
    }
    return commands;
}

const Scripted& ReaderLibrary() {
    static const Scripted library("tessera");
    return library;
}

const Scripted& UsbTokenLibrary() {
    static const Scripted library("OrrinUsbToken");
    return library;
}

const Scripted& Reader() {
    // The token edition falls back to "tessera" when the USB token library is not present.
    return EditionUnderTest() == Edition::kToken && UsbTokenLibrary().Present() ? UsbTokenLibrary()
                                                                                : ReaderLibrary();
}

std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    int high = -1;
    // Characters that are not hex digits are skipped, spaces included, so "00A4 0000" gives 00 A4
    // 00 00. "0x12" keeps 0, 1 and 2, an odd count, and throws.
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hex digits: " + text);
    }
    return out;
}

std::string ToHex(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        // Upper-case digits with no separators: {0x0A, 0xFF} gives "0AFF".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

std::vector<uint8_t> ResetData(uint8_t kind_byte, const std::vector<uint8_t>& block) {
    // Bytes 2 and 3 stay zero from initialisation. The block's length is not checked: an 8-byte
    // block gives 12 bytes.
    std::vector<uint8_t> data(4 + block.size());
    data[0] = 0x3B;
    data[1] = kind_byte;
    std::copy(block.begin(), block.end(), data.begin() + 4);
    return data;
}

int32_t OpenSession(const std::vector<uint8_t>& block) {
    const Api& api = Product();
    ReaderLibrary().Clear();
    // Cleared only when present, since Clear calls through its slot.
    if (UsbTokenLibrary().Present()) {
        UsbTokenLibrary().Clear();
    }
    const Scripted& reader = Reader();
    reader.QueueReset(0x9000, ResetData(0xE5, block));
    reader.QueueReset(0x9000, ResetData(0xE5, block));
    int32_t handle = 0;
    // EXPECT_EQ records a failure without stopping, so the handle is returned even when setup
    // failed.
    EXPECT_EQ(api.InitEnv1(1, &handle), 0);
    EXPECT_EQ(api.Reset1(handle), 0);
    reader.Clear();
    return handle;
}

}  // namespace tessera::test
