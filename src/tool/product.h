// Loading one edition of Tessera_Dozadu1 the way an application does: by file, then each
// export by its name.  Only the public header is used.
#pragma once

#include <string>

#include "Tessera_Dozadu1.h"

namespace tessera::tool {

enum class Edition { kIssuing, kToken };

const char* EditionName(Edition edition);

struct Product {
    std::string path;  // what was loaded: a path, or a name found through the library search
    Edition edition = Edition::kIssuing;

    decltype(&Tessera_InitEnv1) InitEnv1 = nullptr;
    decltype(&Tessera_ClearEnv1) ClearEnv1 = nullptr;
    decltype(&Tessera_Reset1) Reset1 = nullptr;
    decltype(&Tessera_IdentifyCard1) IdentifyCard1 = nullptr;
    decltype(&Tessera_GetRanum1) GetRanum1 = nullptr;
    decltype(&Tessera_GetCardInfo1) GetCardInfo1 = nullptr;
    decltype(&Tessera_Double_VerifyPin1) VerifyPin1 = nullptr;
    decltype(&Tessera_Double_UnlockPin1) UnlockPin1 = nullptr;
    decltype(&Tessera_Double_ChangeUsePin1) ChangeUsePin1 = nullptr;
    decltype(&Tessera_Double_SignProc1) SignProc1 = nullptr;
    decltype(&Tessera_Double_SignDigest1) SignDigest1 = nullptr;
    decltype(&Tessera_Double_VerifyProc1) VerifyProc1 = nullptr;
    decltype(&EncodePEMBlock1) EncodePem = nullptr;
    decltype(&DecodePEMBlock1) DecodePem = nullptr;
    decltype(&Tessera_GetSignCert1) GetSignCert1 = nullptr;
    decltype(&GetUsrPubKey1) UsrPubKey1 = nullptr;
    decltype(&GetCertInfo1) CertInfo1 = nullptr;
    decltype(&GetCertVerified1) CertVerified1 = nullptr;
    // issuing edition
    decltype(&Tessera_FormatCard1) FormatCard1 = nullptr;
    decltype(&Tessera_InitCard1) InitCard1 = nullptr;
    decltype(&Tessera_WriteCard1) WriteCard1 = nullptr;
    // token edition
    decltype(&Tessera_Verify_NoHash1) VerifyNoHash1 = nullptr;
    decltype(&Tessera_rsaPubkeyEncrypt1) RsaEncrypt1 = nullptr;
    decltype(&Tessera_rsaPrikeyDecrypt1) RsaDecrypt1 = nullptr;
};

struct LoadRequest {
    Edition edition = Edition::kIssuing;
    std::string library;  // --library; empty: beside the tool, else by name
};

// Loads the edition and resolves its exports.  Throws Failure (output.h) when the library
// cannot be loaded, lacks an export both editions have, or is the other edition.
const Product& LoadProduct(const LoadRequest& request);

// The folders of the build tree the tool belongs to that hold the reader libraries and the base
// library, when the tool runs from a build tree; empty otherwise.
std::string BuildTreeRoot();

}  // namespace tessera::tool
