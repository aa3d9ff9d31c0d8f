// The card file: round trip, refusal of damaged files, atomic replacement.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures.h"
#include "support/temp_dir.h"
#include "tessera/card/card_file.h"

namespace tessera::card::test {
namespace {

// Drops the header line by returning what follows the first newline; without a newline find gives
// npos, npos + 1 wraps to 0, and the whole text comes back.
std::string Body(const Bytes& file) {
    const std::string text(file.begin(), file.end());
    return text.substr(text.find('\n') + 1);
}

// A file whose checksum is right for the given body, to reach the checks behind it.
Bytes WithValidHeader(const std::string& body, int version = kCardFileVersion) {
    // The header is "TESSERA-CARD", the version and "SHA256=" with the hex SHA-256 of the body, so
    // an edited body still passes the checksum and reaches the content checks; libgcrypt is
    // initialised before hashing.
    InitGcrypt();
    Bytes digest(32);
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), body.data(), body.size());
    return Text("TESSERA-CARD " + std::to_string(version) + " SHA256=" + Hex(digest) + "\n" + body);
}

TEST(CardFile, RoundTripKeepsEveryDetail) {
    const CardImage& issued = IssuedImage();
    EXPECT_EQ(DecodeCardFile(EncodeCardFile(issued)), issued);
    CardImage odd = BlankImage(CardKind::kUsbToken);
    odd.card_state = 2;
    odd.issuing_state = 0;
    odd.issuer_code_tries_left = 0;
    EXPECT_EQ(DecodeCardFile(EncodeCardFile(odd)), odd);
}

// For every damaged content the load must throw CardFileError and leave the file's bytes,
// modification time and inode as they were, so a refused load neither rewrites nor replaces the
// file.
TEST(CardFile, DamagedFilesAreRefusedAndLeftUntouched) {
    TempDir dir;
    const std::string path = dir.File("COM1.card");
    const Bytes good = EncodeCardFile(IssuedImage());
    struct Case {
        std::string name;
        Bytes content;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"header only", Bytes(good.begin(), good.begin() + 80)},
        {"cut in the middle",
         Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
        {"last byte missing", Bytes(good.begin(), good.end() - 1)},
        {"not a card", Text("{\"kind\": \"reader\"}\n")},
    };
    Bytes flipped = good;
    flipped[good.size() / 2] ^= 0x01;
    cases.push_back({"one bit flipped", flipped});
    Bytes digest_changed = good;
    // For a one-digit version the header's hex digest starts at byte 22, so byte 30 lies inside
    // it; swapping '0' and '1' keeps it a valid hex digit but makes the digest wrong.
    digest_changed[30] = digest_changed[30] == '0' ? '1' : '0';
    cases.push_back({"digest changed", digest_changed});
    // A future version is refused even though its checksum is correct.
    cases.push_back({"future version", WithValidHeader(Body(good), 2)});

    for (const Case& c : cases) {
        WriteBytes(path, c.content);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        EXPECT_THROW(LoadCardFile(path), CardFileError) << c.name;
        EXPECT_EQ(ReadBytes(path), c.content) << c.name;
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << c.name;
        EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
    }
}

// Each edit is wrapped by WithValidHeader, so the checksum passes and only the content checks can
// refuse it; the ASSERT confirms the original text was present to replace.
TEST(CardFile, ChecksumValidButMalformedContentIsRefused) {
    const std::string good = Body(EncodeCardFile(IssuedImage()));
    struct Case {
        std::string from;
        std::string to;
    };
    const Case cases[] = {
        {"\"kind\": \"reader\"", "\"kind\": \"smart\""},
        {"\"card_state\": 0", "\"card_state\": 5"},
        {"\"issuing_state\": 4", "\"issuing_state\": -1"},
        {"\"serial\": \"1032547698BADCFE\"", "\"serial\": \"1032547698BADC\""},
        {"\"tries_left\": 3", "\"tries_left\": 4"},
        {"\"keys\": [", "\"keyz\": ["},
        {"{", "["},
    };
    for (const Case& c : cases) {
        std::string body = good;
        const auto at = body.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        body.replace(at, c.from.size(), c.to);
        EXPECT_THROW(DecodeCardFile(WithValidHeader(body)), CardFileError) << c.to;
    }
    // A written length above the file's size (file 1006 holds 300 bytes).
    std::string body = good;
    const std::string from = "\"size\": 2048";
    // Only the first "size": 2048 in the body is replaced.
    body.replace(body.find(from), from.size(), "\"size\": 100");
    EXPECT_THROW(DecodeCardFile(WithValidHeader(body)), CardFileError);
    // The unchanged body with a recomputed header is accepted: the test helper is sound.
    EXPECT_EQ(DecodeCardFile(WithValidHeader(good)), IssuedImage());
}

// Saving twice over the same path leaves only that file, reading back as the second image, with
// permission bits 0600.
TEST(CardFile, SaveReplacesAtomicallyWithOwnerOnlyAccess) {
    TempDir dir;
    const std::string path = dir.File("COM2.card");
    SaveCardFile(path, BlankImage());
    SaveCardFile(path, IssuedImage());
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"COM2.card"});  // no temporary file left
    EXPECT_EQ(LoadCardFile(path), IssuedImage());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CardFile, FailedSaveKeepsTheOldCardAndNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.File("COM3.card");
    SaveCardFile(path, BlankImage());
    const Bytes before = ReadBytes(path);
    {
        // The device fills up halfway through the new content.
        FileSizeLimit limit(before.size() / 2);
        // The limit lasts only until the block ends, so the reads below are not affected by it.
        EXPECT_THROW(SaveCardFile(path, IssuedImage()), CardFileError);
    }
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"COM3.card"});
}

// Taking a card removes the temporary files of killed saves, but not the one of a save in
// progress by someone who does not hold the card (tessera-card new --force does not).
TEST(CardFile, TakingTheCardLeavesTheTemporaryFileOfASaveInProgress) {
    TempDir dir;
    const std::string path = dir.File("COM1.card");
    SaveCardFile(path, BlankImage());
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread taker([&] {
        while (!done) {
            HoldCard(path);  // taken and let go at once
            ++taken;
        }
    });
    int failed = 0;
    std::string first_failure;
    for (int i = 0; i < 200; ++i) {
        try {
            SaveCardFile(path, i % 2 == 0 ? IssuedImage() : BlankImage());
        } catch (const CardFileError& e) {
            // Only the first failure's message is kept for the report, while failed counts them
            // all.
            first_failure = failed++ == 0 ? e.what() : first_failure;
        }
    }
    done = true;
    taker.join();
    EXPECT_EQ(failed, 0) << first_failure;
    EXPECT_GT(taken.load(), 0);
    // The last save, i = 199, is odd, so the blank image must be on disk.
    EXPECT_EQ(LoadCardFile(path), BlankImage());
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"COM1.card"});
}

// Both a save into a missing directory and a load of a missing file throw CardFileError.
TEST(CardFile, SaveIntoAMissingDirectoryFails) {
    TempDir dir;
    EXPECT_THROW(SaveCardFile(dir.File("no/such/COM1.card"), BlankImage()), CardFileError);
    EXPECT_THROW(LoadCardFile(dir.File("COM9.card")), CardFileError);
}

}  // namespace
}  // namespace tessera::card::test
