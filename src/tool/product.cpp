/*
 * Loads one edition of Tessera_Dozadu1 per process and resolves its exports into a Product of
 * typed function pointers. LoadProduct builds a list of candidates: an explicit path alone, or
 * else a copy in the build tree, an installed copy, and the bare name. It opens the first that
 * loads and fills every slot with ResolveAll. It then requires all the common exports, and exactly
 * one edition's own exports that match the request. A successful load is cached in a static, so
 * later calls get it whatever edition they ask for. A failed load throws and caches nothing.
 */
#include "product.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "output.h"
#include "platform.h"

namespace tessera::tool {
namespace {

namespace fs = std::filesystem;

// Copies the address bytewise into the typed slot; a missing export leaves the slot null.
template <typename Function>
void Resolve(void* library, const char* name, Function& slot) {
    void* address = platform::LibrarySymbol(library, name);
    static_assert(sizeof slot == sizeof address);
    std::memcpy(&slot, &address, sizeof slot);
}

// Every slot is filled regardless of edition; which ones come back null decides the edition later.
void ResolveAll(void* library, Product& p) {
    Resolve(library, "Tessera_InitEnv1", p.InitEnv1);
    Resolve(library, "Tessera_ClearEnv1", p.ClearEnv1);
    Resolve(library, "Tessera_Reset1", p.Reset1);
    Resolve(library, "Tessera_IdentifyCard1", p.IdentifyCard1);
    Resolve(library, "Tessera_GetRanum1", p.GetRanum1);
    Resolve(library, "Tessera_GetCardInfo1", p.GetCardInfo1);
    Resolve(library, "Tessera_Double_VerifyPin1", p.VerifyPin1);
    Resolve(library, "Tessera_Double_UnlockPin1", p.UnlockPin1);
    Resolve(library, "Tessera_Double_ChangeUsePin1", p.ChangeUsePin1);
    Resolve(library, "Tessera_Double_SignProc1", p.SignProc1);
    Resolve(library, "Tessera_Double_SignDigest1", p.SignDigest1);
    Resolve(library, "Tessera_Double_VerifyProc1", p.VerifyProc1);
    Resolve(library, "EncodePEMBlock1", p.EncodePem);
    Resolve(library, "DecodePEMBlock1", p.DecodePem);
    Resolve(library, "Tessera_GetSignCert1", p.GetSignCert1);
    Resolve(library, "GetUsrPubKey1", p.UsrPubKey1);
    Resolve(library, "GetCertInfo1", p.CertInfo1);
    Resolve(library, "GetCertVerified1", p.CertVerified1);
    Resolve(library, "Tessera_FormatCard1", p.FormatCard1);
    Resolve(library, "Tessera_InitCard1", p.InitCard1);
    Resolve(library, "Tessera_WriteCard1", p.WriteCard1);
    Resolve(library, "Tessera_Verify_NoHash1", p.VerifyNoHash1);
    Resolve(library, "Tessera_rsaPubkeyEncrypt1", p.RsaEncrypt1);
    Resolve(library, "Tessera_rsaPrikeyDecrypt1", p.RsaDecrypt1);
}

// The name of the first export both editions have that the library lacks, if any.
const char* MissingCommonExport(const Product& p) {
    // Checked in a fixed order, so the first absent export is the one reported.
    const std::pair<const char*, bool> exports[] = {
        {"Tessera_InitEnv1", p.InitEnv1 != nullptr},
        {"Tessera_ClearEnv1", p.ClearEnv1 != nullptr},
        {"Tessera_Reset1", p.Reset1 != nullptr},
        {"Tessera_IdentifyCard1", p.IdentifyCard1 != nullptr},
        {"Tessera_GetRanum1", p.GetRanum1 != nullptr},
        {"Tessera_GetCardInfo1", p.GetCardInfo1 != nullptr},
        {"Tessera_Double_VerifyPin1", p.VerifyPin1 != nullptr},
        {"Tessera_Double_UnlockPin1", p.UnlockPin1 != nullptr},
        {"Tessera_Double_ChangeUsePin1", p.ChangeUsePin1 != nullptr},
        {"Tessera_Double_SignProc1", p.SignProc1 != nullptr},
        {"Tessera_Double_SignDigest1", p.SignDigest1 != nullptr},
        {"Tessera_Double_VerifyProc1", p.VerifyProc1 != nullptr},
        {"EncodePEMBlock1", p.EncodePem != nullptr},
        {"DecodePEMBlock1", p.DecodePem != nullptr},
        {"Tessera_GetSignCert1", p.GetSignCert1 != nullptr},
        {"GetUsrPubKey1", p.UsrPubKey1 != nullptr},
        {"GetCertInfo1", p.CertInfo1 != nullptr},
        {"GetCertVerified1", p.CertVerified1 != nullptr},
    };
    for (const auto& [name, present] : exports) {
        if (!present) {
            return name;
        }
    }
    return nullptr;
}

// An edition counts only when all three of its own exports are present. A library with both sets,
// neither set, or a partial set is rejected: InitCard1 and WriteCard1 without FormatCard1 is not
// issuing.
std::optional<Edition> EditionOf(const Product& p) {
    const bool issuing =
        p.InitCard1 != nullptr && p.WriteCard1 != nullptr && p.FormatCard1 != nullptr;
    const bool token =
        p.RsaEncrypt1 != nullptr && p.RsaDecrypt1 != nullptr && p.VerifyNoHash1 != nullptr;
    if (issuing == token) {
        return std::nullopt;
    }
    return issuing ? Edition::kIssuing : Edition::kToken;
}

}  // namespace

const char* EditionName(Edition edition) {
    return edition == Edition::kIssuing ? "issuing" : "token";
}

// Goes three levels up from the executable and accepts the result only if it holds a
// readers/virtual or an issuing folder. For example, /b/tools/tessera-tool/tessera-tool yields /b.
// A failed check counts as no folder.
std::string BuildTreeRoot() {
    const std::string self = platform::ExecutablePath();
    if (self.empty()) {
        return {};
    }
    std::error_code ec;
    // The tool is built as <build>/tools/tessera-tool/tessera-tool.
    const fs::path root = fs::path(self).parent_path().parent_path().parent_path();
    if (fs::is_directory(root / "readers" / "virtual", ec) ||
        fs::is_directory(root / "issuing", ec)) {
        return root.string();
    }
    return {};
}

const Product& LoadProduct(const LoadRequest& request) {
    // Only a fully checked Product is stored, so a call after a throw tries again.
    static std::optional<Product> loaded;
    if (loaded) {
        return *loaded;
    }
    const std::string file_name = platform::LibraryFileName("Tessera_Dozadu1");
    std::vector<std::string> candidates;
    // An explicit library is the only candidate; nothing else is tried if it fails.
    if (!request.library.empty()) {
        candidates.push_back(request.library);
    } else {
        const std::string root = BuildTreeRoot();
        std::error_code ec;
        if (!root.empty()) {
            const fs::path beside = fs::path(root) / EditionName(request.edition) / file_name;
            if (fs::exists(beside, ec)) {
                candidates.push_back(beside.string());
            }
        }
#if defined(TESSERA_INSTALLED_EDITIONS)
        // Installed, both editions side by side: <libdir>/tessera/<edition>/, found from the
        // tool's own folder so that a relocated installation (another prefix) works too.
        if (root.empty()) {
            const std::string self = platform::ExecutablePath();
            if (!self.empty()) {
                const fs::path installed =
                    (fs::path(self).parent_path() / TESSERA_INSTALLED_EDITIONS /
                     EditionName(request.edition) / file_name)
                        .lexically_normal();
                if (fs::exists(installed, ec)) {
                    candidates.push_back(installed.string());
                }
            }
        }
#endif
        // The bare file name comes last, leaving the system's library search to find it.
        candidates.push_back(file_name);
    }
    void* library = nullptr;
    std::string tried;
    std::string used;
    for (const std::string& candidate : candidates) {
        std::string error;
        library = platform::OpenLibrary(candidate, error);
        if (library != nullptr) {
            used = candidate;
            break;
        }
        // Each failed candidate adds its path and system message, so the final error lists them
        // all in order.
        tried += "\n  " + candidate + ": " + error;
    }
    if (library == nullptr) {
        throw Failure(std::string("cannot load the ") + EditionName(request.edition) +
                      " edition of Tessera_Dozadu1:" + tried +
                      "\n  (it needs the base library Tessera_Client and, for the issuing "
                      "edition, the reader library tessera on the library search path; give "
                      "the library with --library PATH)");
    }
    Product product;
    product.path = used;
    ResolveAll(library, product);
    if (const char* missing = MissingCommonExport(product); missing != nullptr) {
        throw Failure(used + " is not Tessera_Dozadu1: it does not export " + missing);
    }
    const std::optional<Edition> edition = EditionOf(product);
    if (!edition) {
        throw Failure(used +
                      " exports neither exactly the issuing nor exactly the token "
                      "edition's own functions");
    }
    // A library of the other edition is a usage error, since another --edition or --library
    // resolves it.
    if (*edition != request.edition) {
        throw UsageError(used + " is the " + EditionName(*edition) + " edition, not the " +
                         EditionName(request.edition) + " edition; use --edition " +
                         EditionName(*edition) + " or another --library");
    }
    product.edition = *edition;
    loaded = product;
    return *loaded;
}

}  // namespace tessera::tool
