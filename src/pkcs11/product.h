// One edition of Tessera_Dozadu1, loaded at run time the way an application (and tessera-tool)
// loads it: by file, then each export by its name, with only the public header.  Every card
// command the module causes is one of these exports.
#pragma once

#include <string>

#include "Tessera_Dozadu1.h"

namespace tessera::pkcs11 {

enum class Edition { kIssuing, kToken };

struct Product {
    void* library = nullptr;
    std::string path;
    Edition edition = Edition::kIssuing;

    decltype(&Tessera_InitEnv1) InitEnv1 = nullptr;
    decltype(&Tessera_ClearEnv1) ClearEnv1 = nullptr;
    decltype(&Tessera_Reset1) Reset1 = nullptr;
    decltype(&Tessera_GetRanum1) GetRanum1 = nullptr;
    decltype(&Tessera_GetCardInfo1) GetCardInfo1 = nullptr;
    decltype(&Tessera_Double_VerifyPin1) VerifyPin1 = nullptr;
    decltype(&Tessera_Double_ChangeUsePin1) ChangeUsePin1 = nullptr;
    decltype(&Tessera_Double_SignDigest1) SignDigest1 = nullptr;
    decltype(&Tessera_GetSignCert1) GetSignCert1 = nullptr;
    // token edition
    decltype(&Tessera_rsaPrikeyDecrypt1) RsaDecrypt1 = nullptr;
};

// Where the edition comes from, in this order:
//   - TESSERA_PKCS11_LIBRARY: that file;
//   - beside the module in a build tree (<build>/src/pkcs11/ -> <build>/<edition>/), or in
//     the module's own folder;
//   - the library's file name through the system's library search.
// TESSERA_PKCS11_EDITION (issuing or token) names the edition to load and insists on it;
// without it the build tree's issuing edition is taken, and a library found otherwise may be
// either edition.
struct LoadRequest {
    std::string library;  // TESSERA_PKCS11_LIBRARY
    std::string edition;  // TESSERA_PKCS11_EDITION: "", "issuing" or "token"
    std::string module_folder;
};

LoadRequest RequestFromEnvironment();

// Loads and checks the edition; on failure returns false and says why in `error`.
[[nodiscard]] bool LoadProduct(const LoadRequest& request, Product& product, std::string& error);
void UnloadProduct(Product& product);

}  // namespace tessera::pkcs11
