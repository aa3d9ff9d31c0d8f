// What the Windows loader decides for the product: the DLLs an edition needs at load time and
// the reader library the token edition binds at run time.  scripts/test-windows.sh runs this
// program in folders that hold different DLLs, named by TESSERA_WINDOWS_LAYOUT:
//   full         the reader libraries tessera.dll and OrrinUsbToken.dll beside the program
//   reader-only  tessera.dll only
//   none         neither
// The editions sit in the subfolders issuing\ and token\, the base library and its libgcrypt
// DLLs beside the program.  Windows searches the program's folder first, so the folder decides.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "product.h"
#include "tessera/card/card_commands.h"
#include "tessera/card/card_file.h"

namespace tessera::test {
namespace {

std::string Layout() {
    const char* layout = std::getenv("TESSERA_WINDOWS_LAYOUT");
    return layout != nullptr ? layout : "";
}

std::string ProgramFolder() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    const std::string file(path, length);
    return file.substr(0, file.find_last_of("\\/"));
}

std::string EditionPath(const char* edition) {
    return ProgramFolder() + "\\" + edition + "\\Tessera_Dozadu1.dll";
}

// The folder a loaded module came from; empty when it is not loaded.
std::string LoadedFrom(const char* module) {
    HMODULE handle = GetModuleHandleA(module);
    if (handle == nullptr) {
        return {};
    }
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(handle, path, sizeof path);
    const std::string file(path, length);
    return file.substr(0, file.find_last_of("\\/"));
}

void PutCard(const std::string& folder, int port, card::CardKind kind) {
    card::NewCardOptions options;
    options.kind = kind;
    auto random = card::MakeSeededRandom("windows binding");
    card::CreateCardFile(folder + "\\COM" + std::to_string(port) + ".card",
                         card::MakeNewCard(options, *random), true);
}

class TokenBinding : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(Layout().empty()) << "TESSERA_WINDOWS_LAYOUT names the folder's layout";
        cards_ = TempDir("binding");
        setenv("TESSERA_CARD_DIR", cards_.c_str(), 1);
        PutCard(cards_, 1, card::CardKind::kUsbToken);
        PutCard(cards_, 2, card::CardKind::kReaderCard);
    }
    std::string cards_;
};

TEST_F(TokenBinding, TheFolderDecidesWhichReaderLibraryServes) {
    ASSERT_EQ(GetModuleHandleA("tessera.dll"), nullptr) << "nothing has loaded a reader yet";
    ASSERT_EQ(GetModuleHandleA("OrrinUsbToken.dll"), nullptr);
    const Api token = LoadEdition(EditionPath("token"));
    EXPECT_EQ(GetModuleHandleA("tessera.dll"), nullptr) << "the token edition links no reader";

    const std::string layout = Layout();
    const int32_t expected = layout == "none" ? 740 : 200;
    EXPECT_EQ(token.IdentifyCard1(1), expected);
    int32_t handle = 0;
    EXPECT_EQ(token.InitEnv1(2, &handle), layout == "none" ? 740 : 0);
    if (handle != 0) {
        EXPECT_EQ(token.Reset1(handle), 0);
        EXPECT_EQ(token.ClearEnv1(&handle), 0);
    }
    // The reader libraries stay loaded once bound (as nodelete keeps them on Linux), so the
    // process shows which one the edition took.
    if (layout == "full") {
        EXPECT_EQ(LoadedFrom("OrrinUsbToken.dll"), ProgramFolder());
        EXPECT_EQ(LoadedFrom("tessera.dll"), "") << "the USB-token library opened: no fallback";
    } else if (layout == "reader-only") {
        EXPECT_EQ(LoadedFrom("OrrinUsbToken.dll"), "");
        EXPECT_EQ(LoadedFrom("tessera.dll"), ProgramFolder()) << "the fallback";
    } else {
        EXPECT_EQ(layout, "none");
        EXPECT_EQ(LoadedFrom("OrrinUsbToken.dll"), "");
        EXPECT_EQ(LoadedFrom("tessera.dll"), "");
    }
}

TEST(IssuingLoad, TheReaderLibraryIsAnImportOfTheIssuingEdition) {
    ASSERT_FALSE(Layout().empty()) << "TESSERA_WINDOWS_LAYOUT names the folder's layout";
    std::string error;
    void* issuing = OpenLibrary(EditionPath("issuing"), &error);
    if (Layout() == "none") {
        EXPECT_EQ(issuing, nullptr) << "loaded without tessera.dll";
        EXPECT_NE(error.find("error 126"), std::string::npos)
            << error << " (126: module not found)";
        return;
    }
    ASSERT_NE(issuing, nullptr) << error;
    EXPECT_EQ(LoadedFrom("tessera.dll"), ProgramFolder()) << "loaded with the edition";
    EXPECT_EQ(LoadedFrom("Tessera_Client.dll"), ProgramFolder());
    const Api api = ResolveApi(issuing);
    ASSERT_NE(api.InitCard1, nullptr);
    EXPECT_EQ(api.RsaEncrypt1, nullptr) << "a token-edition export in the issuing edition";
    const std::string cards = TempDir("issuing-load");
    setenv("TESSERA_CARD_DIR", cards.c_str(), 1);
    PutCard(cards, 3, card::CardKind::kReaderCard);
    EXPECT_EQ(api.IdentifyCard1(3), 100);
}

}  // namespace
}  // namespace tessera::test
