/*
 * Loads one edition of the product library at run time and fills a Product with its exports.
 * LoadProduct first checks the requested edition, then builds an ordered list of candidate paths
 * and opens the first that loads. It resolves each export by name and decides the edition from
 * which of two edition-specific exports are present. A load that fails these checks is unloaded
 * again before returning, and every successful load is meant to be paired with UnloadProduct.
 */
#include "product.h"

#include <cstring>
#include <vector>

#include "platform.h"

namespace tessera::pkcs11 {
namespace {

template <typename Function>
void Resolve(void* library, const char* name, Function& slot) {
    void* address = platform::LibrarySymbol(library, name);
    // The symbol address is copied byte for byte into the function-pointer slot, which is only
    // sound when both have the same size, so the build fails otherwise.
    static_assert(sizeof slot == sizeof address);
    std::memcpy(&slot, &address, sizeof slot);
}

const char* EditionName(Edition edition) {
    // Every value other than kIssuing reads as "token".
    return edition == Edition::kIssuing ? "issuing" : "token";
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size test comes first so the subtraction below cannot wrap around.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

LoadRequest RequestFromEnvironment() {
    LoadRequest request;
    request.library = platform::GetEnv("TESSERA_PKCS11_LIBRARY").value_or("");
    request.edition = platform::GetEnv("TESSERA_PKCS11_EDITION").value_or("");
    request.module_folder = platform::ModuleFolder();
    return request;
}

bool LoadProduct(const LoadRequest& request, Product& product, std::string& error) {
    // An empty edition accepts whichever edition is found.
    if (!request.edition.empty() && request.edition != "issuing" && request.edition != "token") {
        error = "TESSERA_PKCS11_EDITION is \"" + request.edition + "\", not issuing or token";
        return false;
    }
    const std::string file_name = platform::LibraryFileName("Tessera_Dozadu1");
    const char sep = platform::PathSeparator();
    std::vector<std::string> candidates;
    if (!request.library.empty()) {
        candidates.push_back(request.library);
    } else {
        const std::string& folder = request.module_folder;
        const std::string tree_tail = std::string(1, sep) + "src" + sep + "pkcs11";
        if (!folder.empty() && EndsWith(folder, tree_tail)) {
            const std::string root = folder.substr(0, folder.size() - tree_tail.size());
            const std::string edition = request.edition.empty() ? "issuing" : request.edition;
            candidates.push_back(root + sep + edition + sep + file_name);
        } else if (!folder.empty()) {
            candidates.push_back(folder + sep + file_name);
            // Installed in p11-kit's module folder (lib/<multiarch>/pkcs11): the editions are in
            // lib/<multiarch>/tessera/<edition>.
            const std::string edition = request.edition.empty() ? "issuing" : request.edition;
            candidates.push_back(folder + sep + ".." + sep + "tessera" + sep + edition + sep +
                                 file_name);
        }
        // The bare file name comes last and is left to the system's library search.
        candidates.push_back(file_name);
    }
    void* library = nullptr;
    std::string tried;
    for (const std::string& candidate : candidates) {
        std::string why;
        library = platform::OpenLibrary(candidate, why);
        if (library != nullptr) {
            product.path = candidate;
            break;
        }
        // Each failure adds "path: reason", separated by "; ", for the error message.
        tried.append(tried.empty() ? "" : "; ").append(candidate).append(": ").append(why);
    }
    if (library == nullptr) {
        error = "cannot load Tessera_Dozadu1 (" + tried + ")";
        return false;
    }
    product.library = library;
    Resolve(library, "Tessera_InitEnv1", product.InitEnv1);
    Resolve(library, "Tessera_ClearEnv1", product.ClearEnv1);
    Resolve(library, "Tessera_Reset1", product.Reset1);
    Resolve(library, "Tessera_GetRanum1", product.GetRanum1);
    Resolve(library, "Tessera_GetCardInfo1", product.GetCardInfo1);
    Resolve(library, "Tessera_Double_VerifyPin1", product.VerifyPin1);
    Resolve(library, "Tessera_Double_ChangeUsePin1", product.ChangeUsePin1);
    Resolve(library, "Tessera_Double_SignDigest1", product.SignDigest1);
    Resolve(library, "Tessera_GetSignCert1", product.GetSignCert1);
    Resolve(library, "Tessera_rsaPrikeyDecrypt1", product.RsaDecrypt1);
    // These two are looked up only to tell the editions apart and are not kept in the Product.
    void* init_card = platform::LibrarySymbol(library, "Tessera_InitCard1");
    void* encrypt = platform::LibrarySymbol(library, "Tessera_rsaPubkeyEncrypt1");

    const bool common = product.InitEnv1 != nullptr && product.ClearEnv1 != nullptr &&
                        product.Reset1 != nullptr && product.GetRanum1 != nullptr &&
                        product.GetCardInfo1 != nullptr && product.VerifyPin1 != nullptr &&
                        product.ChangeUsePin1 != nullptr && product.SignDigest1 != nullptr &&
                        product.GetSignCert1 != nullptr;
    const bool issuing = init_card != nullptr;
    const bool token = encrypt != nullptr && product.RsaDecrypt1 != nullptr;
    // Exactly one edition marker must be present; a library with both or neither is refused.
    if (!common || issuing == token) {
        // The message is built before UnloadProduct, which clears product.path.
        error = product.path + " is not an edition of Tessera_Dozadu1";
        UnloadProduct(product);
        return false;
    }
    product.edition = issuing ? Edition::kIssuing : Edition::kToken;
    // The requested edition is checked only after loading, so even a file named by
    // TESSERA_PKCS11_LIBRARY is refused when it is the other edition.
    if (!request.edition.empty() && request.edition != EditionName(product.edition)) {
        error = product.path + " is the " + EditionName(product.edition) + " edition, not the " +
                request.edition + " edition";
        UnloadProduct(product);
        return false;
    }
    return true;
}

void UnloadProduct(Product& product) {
    platform::CloseLibrary(product.library);
    // Resetting drops every export pointer along with the closed library handle, so none can be
    // called afterwards.
    product = Product{};
}

}  // namespace tessera::pkcs11
