// Card files on Win32 files: replaced atomically (MoveFileEx over a flushed temporary file),
// readable while they are replaced, created for their owner only.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "rsa_key.h"
#include "tessera/card/card_commands.h"
#include "tessera/card/card_file.h"
#include "tessera/card/platform.h"

namespace tessera::test {
namespace {

using card::CardImage;

CardImage NewCard(card::CardKind kind, uint8_t issuing_state = card::issuing::kBlank) {
    card::NewCardOptions options;
    options.kind = kind;
    options.issuing_state = issuing_state;
    auto random = card::MakeSeededRandom("windows card file");
    return card::MakeNewCard(options, *random);
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Win32 calls on a card file need its extended-length path: "COM1.card" alone is the serial
// port COM1.
std::string Extended(const std::string& absolute) {
    return "\\\\?\\" + absolute;
}

Bytes Content(const std::string& path) {
    return card::platform::ReadWholeFile(path, card::kMaxCardFileSize).data;
}

class CardFileOnWindows : public ::testing::Test {
  protected:
    std::string folder_ = TempDir("card-file");
    std::string path_ = folder_ + "\\COM1.card";
    CardImage first_ = NewCard(card::CardKind::kReaderCard);
    CardImage second_ = NewCard(card::CardKind::kUsbToken, card::issuing::kClosed);
};

TEST_F(CardFileOnWindows, SaveReplacesTheCardAndLeavesNoTemporaryFile) {
    card::SaveCardFile(path_, first_);
    EXPECT_EQ(card::LoadCardFile(path_), first_);
    card::SaveCardFile(path_, second_);
    EXPECT_EQ(card::LoadCardFile(path_), second_);
    EXPECT_EQ(Names(folder_), std::vector<std::string>{"COM1.card"});
}

// Windows refuses to replace a file that is open, also one opened with FILE_SHARE_DELETE (unless
// it renames with POSIX semantics, as recent versions may).  A reader library holds a card file
// open only while it reads it; a save in that moment tries again instead of failing.
TEST_F(CardFileOnWindows, ASaveWaitsForAShortRead) {
    card::SaveCardFile(path_, first_);
    // Open as the reader libraries open a card file to read it, and close a little later.
    HANDLE reading = CreateFileA(Extended(path_).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reading, INVALID_HANDLE_VALUE);
    std::thread reader([reading] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        CloseHandle(reading);
    });
    EXPECT_NO_THROW(card::SaveCardFile(path_, second_));
    reader.join();
    EXPECT_EQ(card::LoadCardFile(path_), second_);
    EXPECT_EQ(Names(folder_), std::vector<std::string>{"COM1.card"});
}

TEST_F(CardFileOnWindows, ACardLockedByAnotherProgramKeepsItsContent) {
    card::SaveCardFile(path_, first_);
    const Bytes before = Content(path_);
    ASSERT_FALSE(before.empty());
    // A program that opened the card without sharing it (an editor, a backup tool).
    HANDLE locked = CreateFileA(Extended(path_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    EXPECT_THROW(card::SaveCardFile(path_, second_), card::CardFileError);
    CloseHandle(locked);
    EXPECT_EQ(Content(path_), before);
    EXPECT_EQ(Names(folder_), std::vector<std::string>{"COM1.card"});
}

// A card serves one process at a time: a second HoldCard (another process, or another reader
// library in this one) finds it busy until the first lets go.
TEST_F(CardFileOnWindows, HoldingTheCardExcludesOthers) {
    card::SaveCardFile(path_, first_);
    auto hold = card::HoldCard(path_);
    EXPECT_THROW(card::HoldCard(path_, 100), card::CardBusyError);
    std::vector<std::string> names = Names(folder_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"COM1.card", "COM1.card.lock"}));
    hold.reset();
    EXPECT_NO_THROW(card::HoldCard(path_, 100));
}

// Taking the card removes the temporary files of killed saves (named ".tmp." and 5 to 12 hex
// digits) that nobody has open, and nothing else.
TEST_F(CardFileOnWindows, TakingTheCardRemovesStaleTemporaries) {
    card::SaveCardFile(path_, first_);
    const Bytes copy = Content(path_);
    const auto write = [&](const std::string& name) {
        HANDLE file = CreateFileA(Extended(folder_ + "\\" + name).c_str(), GENERIC_WRITE, 0,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
        DWORD written = 0;
        ::WriteFile(file, copy.data(), static_cast<DWORD>(copy.size()), &written, nullptr);
        CloseHandle(file);
    };
    for (const char* name :
         {"COM1.card.tmp.1a2b0001", "COM1.card.tmp.fffffffe0003", "COM1.card.tmp.1a2b",
          "COM1.card.tmp.1a2g0001", "COM2.card.tmp.1a2b0001"}) {
        write(name);
    }
    // A save writing its temporary file has it open without sharing.
    HANDLE writing =
        CreateFileA(Extended(folder_ + "\\COM1.card.tmp.1a2b0002").c_str(), GENERIC_WRITE, 0,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writing, INVALID_HANDLE_VALUE);
    card::HoldCard(path_);
    CloseHandle(writing);
    std::vector<std::string> names = Names(folder_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"COM1.card", "COM1.card.lock", "COM1.card.tmp.1a2b",
                                               "COM1.card.tmp.1a2b0002", "COM1.card.tmp.1a2g0001",
                                               "COM2.card.tmp.1a2b0001"}));
}

TEST_F(CardFileOnWindows, MissingFoldersAndFilesAreRefused) {
    EXPECT_THROW(card::SaveCardFile(folder_ + "\\no\\such\\COM1.card", first_),
                 card::CardFileError);
    EXPECT_THROW(card::LoadCardFile(path_), card::CardFileError);
    EXPECT_THROW(card::LoadCardFile(folder_), card::CardFileError) << "a folder is no card";
    EXPECT_TRUE(Names(folder_).empty());
}

TEST_F(CardFileOnWindows, OnlyTheOwnerHasAccess) {
    card::SaveCardFile(path_, first_);
    DWORD size = 0;
    GetFileSecurityA(Extended(path_).c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> buffer(size);
    auto* descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(buffer.data());
    ASSERT_TRUE(GetFileSecurityA(Extended(path_).c_str(), DACL_SECURITY_INFORMATION, descriptor,
                                 size, &size));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted));
    ASSERT_TRUE(present && acl != nullptr) << "a DACL, not unrestricted access";

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD user_size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &user_size);
    std::vector<unsigned char> user(user_size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), user_size, &user_size));
    CloseHandle(token);
    PSID owner = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    ASSERT_TRUE(
        AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    // The owner's entry, and at most the operating system's own (Wine shows one for SYSTEM):
    // nobody else, no group such as Users or Everyone.
    bool owner_allowed = false;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, &ace));
        auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (entry->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        PSID sid = reinterpret_cast<PSID>(&entry->SidStart);
        const bool is_owner = EqualSid(sid, owner) != 0;
        owner_allowed = owner_allowed || is_owner;
        EXPECT_TRUE(is_owner || EqualSid(sid, system)) << "entry " << i << " for somebody else";
    }
    FreeSid(system);
    EXPECT_TRUE(owner_allowed);
}

}  // namespace
}  // namespace tessera::test
