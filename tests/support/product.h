// Loads one edition of the product the way an application does (dlopen + dlsym, on Windows
// LoadLibraryA + GetProcAddress, on the exported names) and the scripted reader libraries
// beside it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Tessera_Dozadu1.h"
#include "portable.h"
#include "rsa_key.h"
#include "scripted_reader.h"

namespace tessera::test {

// The user PIN of the scripted card.
inline constexpr uint8_t kPin[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};

enum class Edition { kIssuing, kToken };

// The edition under test comes from TESSERA_EDITION ("issuing" or "token") and the library
// from TESSERA_PRODUCT (a path); CTest sets both.
Edition EditionUnderTest();
const char* EditionName();

// Every export, resolved by name; an export the edition lacks stays null.
struct Api {
    decltype(&Tessera_InitEnv1) InitEnv1 = nullptr;
    decltype(&Tessera_Init1) Init1 = nullptr;
    decltype(&Tessera_ClearEnv1) ClearEnv1 = nullptr;
    decltype(&Tessera_Reset1) Reset1 = nullptr;
    decltype(&Tessera_IdentifyCard1) IdentifyCard1 = nullptr;
    decltype(&Tessera_GetRanum1) GetRanum1 = nullptr;
    decltype(&Tessera_GetCardInfo1) GetCardInfo1 = nullptr;
    decltype(&Tessera_LocalVerify1) LocalVerify1 = nullptr;
    decltype(&Tessera_Double_VerifyPin1) VerifyPin1 = nullptr;
    decltype(&Tessera_Double_UnlockPin1) UnlockPin1 = nullptr;
    decltype(&Tessera_Double_ChangeUsePin1) ChangeUsePin1 = nullptr;
    decltype(&Tessera_Double_SignProc1) SignProc1 = nullptr;
    decltype(&Tessera_Double_SignProc_Sp) SignProcSp = nullptr;
    decltype(&Tessera_Double_SignDigest1) SignDigest1 = nullptr;
    decltype(&Tessera_Sign_NoHash1) SignNoHash1 = nullptr;
    decltype(&Tessera_Double_VerifyProc1) VerifyProc1 = nullptr;
    decltype(&Tessera_Verify_NoHash1) VerifyNoHash1 = nullptr;
    decltype(&Tessera_rsaPubkeyEncrypt1) RsaEncrypt1 = nullptr;
    decltype(&Tessera_rsaPrikeyDecrypt1) RsaDecrypt1 = nullptr;
    decltype(&EncodePEMBlock1) EncodePem = nullptr;
    decltype(&DecodePEMBlock1) DecodePem = nullptr;
    decltype(&Tessera_GetSignCert1) GetSignCert1 = nullptr;
    decltype(&GetUsrPubKey1) UsrPubKey1 = nullptr;
    decltype(&GetCertInfo1) CertInfo1 = nullptr;
    decltype(&GetCertVerified1) CertVerified1 = nullptr;
    decltype(&Tessera_FormatCard1) FormatCard1 = nullptr;
    decltype(&Tessera_InitCard1) InitCard1 = nullptr;
    decltype(&Tessera_WriteCard1) WriteCard1 = nullptr;
};

// Resolves every export of an already loaded library.
Api ResolveApi(void* library);
// Loads a library by path (aborting the test program when it cannot) and resolves its exports.
Api LoadEdition(const std::string& path);

// Loaded once per process and kept: the library's process-wide state lives as long as it does.
const Api& Product();
void* ProductHandle();

// One copy of the scripted reader ("tessera" or "OrrinUsbToken"), reached by its control
// functions.  Loading it before the product binds it keeps its script across binds and unbinds.
class Scripted {
  public:
    explicit Scripted(const char* stem);
    bool Present() const { return handle_ != nullptr; }

    void Clear() const { clear_(); }
    void OpenResult(int32_t handle) const { set_open_(handle); }
    void ReaderResetResult(int32_t status) const { set_reader_reset_(status); }
    void CloseResult(int32_t result) const { set_close_(result); }
    void QueueReset(uint32_t status, const std::vector<uint8_t>& data) const {
        queue_reset_(status, data.data(), static_cast<uint32_t>(data.size()));
    }
    void Answer(uint32_t status, const std::vector<uint8_t>& data = {}) const {
        queue_answer_(status, data.data(), static_cast<uint32_t>(data.size()));
    }
    void RawAnswer(uint32_t status, uint8_t claimed) const { queue_raw_(status, claimed); }
    void Responder(ScriptedResponder fn, void* context) const { set_responder_(fn, context); }
    std::vector<ScriptedCall> Calls() const;
    // Only the ICC_tsi_api calls, as byte strings.
    std::vector<std::vector<uint8_t>> Commands() const;
    uint32_t Pending() const { return pending_(); }

  private:
    void* handle_ = nullptr;
    decltype(&Scripted_Clear) clear_ = nullptr;
    decltype(&Scripted_SetOpenResult) set_open_ = nullptr;
    decltype(&Scripted_SetReaderResetResult) set_reader_reset_ = nullptr;
    decltype(&Scripted_SetCloseResult) set_close_ = nullptr;
    decltype(&Scripted_QueueReset) queue_reset_ = nullptr;
    decltype(&Scripted_QueueAnswer) queue_answer_ = nullptr;
    decltype(&Scripted_QueueRawAnswer) queue_raw_ = nullptr;
    decltype(&Scripted_SetResponder) set_responder_ = nullptr;
    decltype(&Scripted_CallCount) count_ = nullptr;
    decltype(&Scripted_GetCall) get_call_ = nullptr;
    decltype(&Scripted_Pending) pending_ = nullptr;
};

// The reader library the edition under test talks to by default: "tessera" for the issuing
// edition, "OrrinUsbToken" for the token edition (the first it tries).
const Scripted& Reader();
const Scripted& ReaderLibrary();    // "tessera"
const Scripted& UsbTokenLibrary();  // "OrrinUsbToken"

// Bytes from hex text ("00A4 0000" spaces allowed) and back, for readable expectations.
std::vector<uint8_t> Hex(const std::string& text);
std::string ToHex(const std::vector<uint8_t>& bytes);
std::string ToHex(const uint8_t* bytes, size_t length);

// Reset data of a card: 3B, kind byte, 00 00, then the 8-byte card block.
std::vector<uint8_t> ResetData(uint8_t kind_byte, const std::vector<uint8_t>& block);

// Opens a session on the scripted reader of the edition under test: clears both scripted
// libraries, runs Tessera_InitEnv1 and Tessera_Reset1 on a card with the given block, then
// clears the record so that a test sees only its own exchanges.  Returns the handle.
int32_t OpenSession(const std::vector<uint8_t>& block = {1, 2, 3, 4, 5, 6, 7, 8});

}  // namespace tessera::test
