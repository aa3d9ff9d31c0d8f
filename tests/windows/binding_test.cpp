// What the Windows loader decides for the product: the DLLs an edition needs at load time and
// the reader library the token edition binds at run time.  scripts/test-windows.sh runs this
// program in folders that hold different DLLs, named by TESSERA_WINDOWS_LAYOUT:
//   full         the reader libraries tessera.dll and OrrinUsbToken.dll beside the program
//   reader-only  tessera.dll only
//   none         neither
// The editions sit in the subfolders issuing\ and token\, the base library and its libgcrypt
// DLLs beside the program.  Windows searches the program's folder first, so the folder decides.
//
// PlantedReader runs the same program started from the folder wintest\planted, which holds a
// reader library that must never serve (planted_reader.cpp) under both names; the real reader
// libraries also sit in wintest\reader-on-path, for an entry of PATH, and for one case the script
// puts OrrinUsbToken.dll into the system folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

const char* const kReaderNames[] = {"OrrinUsbToken.dll", "tessera.dll"};

bool IsFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string CurrentFolder() {
    char path[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(sizeof path, path);
    return length == 0 || length >= sizeof path ? std::string() : std::string(path, length);
}

std::string SystemFolder() {
    char path[MAX_PATH];
    const UINT length = GetSystemDirectoryA(path, sizeof path);
    return length == 0 || length >= sizeof path ? std::string() : std::string(path, length);
}

// Windows compares file names without regard to case.
std::string Folded(std::string path) {
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return path;
}

// The folder beside the program's folder that holds the real reader libraries.
std::string ReaderOnPathFolder() {
    const std::string program = ProgramFolder();
    return program.substr(0, program.find_last_of('\\')) + "\\reader-on-path";
}

std::string PathVariable() {
    const DWORD room = GetEnvironmentVariableA("PATH", nullptr, 0);
    if (room == 0) {
        return {};
    }
    std::string value(room, '\0');
    const DWORD length = GetEnvironmentVariableA("PATH", value.data(), room);
    value.resize(length < room ? length : 0);
    return value;
}

class PlantedReader : public TokenBinding {
  protected:
    void SetUp() override {
        TokenBinding::SetUp();
        original_path_ = PathVariable();
        planted_ = CurrentFolder();
        ASSERT_GE(planted_.size(), 3U);
        ASSERT_EQ(planted_[1], ':') << planted_ << ": the relative entries below need a drive";
        for (const char* name : kReaderNames) {
            ASSERT_TRUE(IsFile(planted_ + "\\" + name))
                << "no planted " << name << " in " << planted_
                << ": start the program from wintest\\planted";
            DeleteFileA((planted_ + "\\" + name + ".loaded").c_str());
        }
        ASSERT_NE(Folded(planted_), Folded(ProgramFolder()));
    }

    void TearDown() override {
        if (planted_.size() >= 3) {
            for (const char* name : kReaderNames) {
                EXPECT_FALSE(IsFile(planted_ + "\\" + name + ".loaded"))
                    << "the planted " << name << " was loaded";
                EXPECT_NE(Folded(LoadedFrom(name)), Folded(planted_));
            }
        }
        SetEnvironmentVariableA("PATH", original_path_.c_str());
        SetCurrentDirectoryA(planted_.c_str());
    }

    // PATH becomes entries that lead to the planted folder without being absolute, from the
    // planted folder or from its parent (from the current folder, from the current drive's
    // folder, from the drive's root), then `entries`, then the PATH the program started with.
    void SetPath(const std::string& entries) const {
        const std::string drive = planted_.substr(0, 2);
        const std::string relative = ".;;.\\;..\\planted;planted;.\\planted;" + drive + "planted;" +
                                     drive + ".;" + planted_.substr(2) + ";";
        const std::string path = relative + entries + ";" + original_path_;
        ASSERT_TRUE(SetEnvironmentVariableA("PATH", path.c_str()));
    }

    // Identifies the USB token on port 1 through the token edition: 200 when a real reader
    // library served, 740 when none bound.
    int32_t IdentifyToken() const {
        const Api token = LoadEdition(EditionPath("token"));
        return token.IdentifyCard1(1);
    }

    // With PATH only relative, the folder's layout alone decides.
    void ExpectOnlyTheProgramFolderServes() const {
        SetPath("");
        const std::string layout = Layout();
        EXPECT_EQ(IdentifyToken(), layout == "none" ? 740 : 200);
        if (layout == "full") {
            EXPECT_EQ(LoadedFrom("OrrinUsbToken.dll"), ProgramFolder());
            EXPECT_EQ(LoadedFrom("tessera.dll"), "");
        } else if (layout == "reader-only") {
            EXPECT_EQ(LoadedFrom("OrrinUsbToken.dll"), "") << "none in a folder that may serve";
            EXPECT_EQ(LoadedFrom("tessera.dll"), ProgramFolder()) << "the fallback";
        } else {
            EXPECT_EQ(layout, "none");
            EXPECT_EQ(LoadedFrom("OrrinUsbToken.dll"), "");
            EXPECT_EQ(LoadedFrom("tessera.dll"), "");
        }
    }

    std::string planted_;
    std::string original_path_;
};

TEST_F(PlantedReader, NeitherTheCurrentFolderNorARelativePathEntryServes) {
    ExpectOnlyTheProgramFolderServes();
}

// From the planted folder's parent, the current folder holds no reader library and only the
// relative entries of PATH lead to the planted one.
TEST_F(PlantedReader, ARelativePathEntryDoesNotServe) {
    const std::string parent = planted_.substr(0, planted_.find_last_of('\\'));
    ASSERT_FALSE(IsFile(parent + "\\OrrinUsbToken.dll"));
    ASSERT_TRUE(SetCurrentDirectoryA(parent.c_str()));
    ExpectOnlyTheProgramFolderServes();
}

// The program's folder first, then the absolute entries of PATH, in their order: an entry too
// long for a path, one naming no folder and an empty one are passed over.
TEST_F(PlantedReader, AnAbsolutePathEntryServesAfterTheProgramFolder) {
    ASSERT_TRUE(IsFile(ReaderOnPathFolder() + "\\OrrinUsbToken.dll"));
    const std::string too_long = planted_ + "\\" + std::string(MAX_PATH, 'x');
    SetPath(too_long + ";;" + planted_.substr(0, 3) + "no such folder;" + ReaderOnPathFolder() +
            "\\;");
    const std::string layout = Layout();
    EXPECT_EQ(IdentifyToken(), 200);
    EXPECT_EQ(Folded(LoadedFrom("OrrinUsbToken.dll")),
              Folded(layout == "full" ? ProgramFolder() : ReaderOnPathFolder()));
    EXPECT_EQ(LoadedFrom("tessera.dll"), "") << "the USB-token library served: no fallback";
}

// scripts/test-windows.sh puts OrrinUsbToken.dll into the system folder for this case only; the
// program's folder holds no reader library.
TEST_F(PlantedReader, TheSystemFolderServesBeforePath) {
    ASSERT_EQ(Layout(), "none");
    const std::string system = SystemFolder();
    ASSERT_TRUE(IsFile(system + "\\OrrinUsbToken.dll")) << "no reader library in " << system;
    SetPath(ReaderOnPathFolder() + ";");
    EXPECT_EQ(IdentifyToken(), 200);
    EXPECT_EQ(Folded(LoadedFrom("OrrinUsbToken.dll")), Folded(system));
}

}  // namespace
}  // namespace tessera::test
