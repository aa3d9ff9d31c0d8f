// The sentences of Tessera_Results.h against the codes Tessera_Dozadu1.h names: every code an
// export's comment lists has a sentence in that export's family, every named code is worded in
// some family, and the same number reads differently where it means something different.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Tessera_Results.h"
#include "tool_runner.h"

extern "C" {
// Defined in results_c.c, which compiles the same header as C; extern "C" lets the linker match
// their unmangled names.
const char* ResultFindFromC(int32_t family, int32_t code);
const char* ResultTextFromC(int32_t family, int32_t code);
const char* FamilyNameFromC(int32_t family);
}

namespace tessera::tool_test {
namespace {

// One row of TESSERA_RESULT_TABLE; name is the code constant's spelling as written in that table.
struct Entry {
    int32_t family;
    std::string name;
    int32_t code;
    std::string text;
};

// The table macro is expanded with TESSERA_TEST_ENTRY, where #c gives each code argument's source
// spelling and c gives its value. Every row thus carries family, name, value and sentence; the
// vector is built on the first call.
const std::vector<Entry>& Table() {
    static const std::vector<Entry> table = {
#define TESSERA_TEST_ENTRY(f, c, t) {f, #c, c, t},
        TESSERA_RESULT_TABLE(TESSERA_TEST_ENTRY)
#undef TESSERA_TEST_ENTRY
    };
    return table;
}

// Which family each export's results belong to.  A new export must be placed here.
const std::map<std::string, int32_t>& ExportFamilies() {
    // Keys must match the names Declarations finds exactly: a declared export missing here fails
    // EveryExportHasAFamily, and so does a size mismatch.
    static const std::map<std::string, int32_t> families = {
        {"Tessera_InitEnv1", TESSERA_FAMILY_SESSION},
        {"Tessera_Init1", TESSERA_FAMILY_SESSION},
        {"Tessera_ClearEnv1", TESSERA_FAMILY_SESSION},
        {"Tessera_Reset1", TESSERA_FAMILY_SESSION},
        {"Tessera_IdentifyCard1", TESSERA_FAMILY_SESSION},
        {"Tessera_GetRanum1", TESSERA_FAMILY_RANDOM_INFO},
        {"Tessera_GetCardInfo1", TESSERA_FAMILY_RANDOM_INFO},
        {"Tessera_LocalVerify1", TESSERA_FAMILY_PIN},
        {"Tessera_Double_VerifyPin1", TESSERA_FAMILY_PIN},
        {"Tessera_Double_UnlockPin1", TESSERA_FAMILY_PIN},
        {"Tessera_Double_ChangeUsePin1", TESSERA_FAMILY_PIN},
        {"Tessera_Double_SignProc1", TESSERA_FAMILY_SIGN},
        {"Tessera_Double_SignProc_Sp", TESSERA_FAMILY_SIGN},
        {"Tessera_Double_SignDigest1", TESSERA_FAMILY_SIGN},
        {"Tessera_Sign_NoHash1", TESSERA_FAMILY_SIGN},
        {"Tessera_Double_VerifyProc1", TESSERA_FAMILY_VERIFY},
        {"Tessera_Verify_NoHash1", TESSERA_FAMILY_VERIFY},
        {"Tessera_rsaPubkeyEncrypt1", TESSERA_FAMILY_RSA},
        {"Tessera_rsaPrikeyDecrypt1", TESSERA_FAMILY_RSA},
        {"EncodePEMBlock1", TESSERA_FAMILY_PEM},
        {"DecodePEMBlock1", TESSERA_FAMILY_PEM},
        {"Tessera_GetSignCert1", TESSERA_FAMILY_CERT_READ},
        {"GetUsrPubKey1", TESSERA_FAMILY_CERT_READ},
        {"GetCertInfo1", TESSERA_FAMILY_CERT_INFO},
        {"GetCertVerified1", TESSERA_FAMILY_CERT_CHECK},
        {"Tessera_FormatCard1", TESSERA_FAMILY_ISSUE},
        {"Tessera_InitCard1", TESSERA_FAMILY_ISSUE},
        {"Tessera_WriteCard1", TESSERA_FAMILY_ISSUE},
    };
    return families;
}

// The header is read from the source tree on each call; an empty read counts as unreadable and
// throws, which gtest records as a failure of the calling test.
std::string Header() {
    const std::string text = ReadText(SourceDir() + "/include/Tessera_Dozadu1.h");
    if (text.empty()) {
        throw std::runtime_error("cannot read include/Tessera_Dozadu1.h");
    }
    return text;
}

struct Declaration {
    std::string name;
    std::string comment;  // the comment right above it, if any
};

// Finds each "TESSERA_API int32_t TESSERA_CALL name(" and takes the block comment that ends just
// above it, past any whitespace. A declaration preceded by anything else, such as a // comment or
// code, gets an empty comment and so lists no results.
std::vector<Declaration> Declarations(const std::string& header) {
    std::vector<Declaration> out;
    const std::regex declaration(R"(TESSERA_API\s+int32_t\s+TESSERA_CALL\s+(\w+)\s*\()");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration);
         it != std::sregex_iterator(); ++it) {
        Declaration d{(*it)[1].str(), {}};
        size_t end = static_cast<size_t>(it->position(0));
        while (end > 0 && std::isspace(static_cast<unsigned char>(header[end - 1]))) {
            --end;
        }
        if (end >= 2 && header.compare(end - 2, 2, "*/") == 0) {
            const size_t start = header.rfind("/*", end - 2);
            d.comment = header.substr(start, end - start);
        }
        out.push_back(d);
    }
    return out;
}

// The codes in a comment's "Results: ..." sentence.  "610..640" stands for the card states
// 610, 620, 630, 640; hex status words ("0x6983") are examples, not codes.
std::set<int32_t> ListedResults(const std::string& comment) {
    std::set<int32_t> codes;
    const size_t start = comment.find("Results:");
    if (start == std::string::npos) {
        return codes;
    }
    // The sentence ends at a full stop followed by a space; "610..640" does not end it.
    size_t end = start;
    // In "Results: 0, 610..640. More", each dot inside "610..640" is followed by a dot or a digit,
    // so only the stop before " More" ends the sentence; a stop at the very end of the comment
    // also ends it.
    while (end < comment.size() &&
           !(comment[end] == '.' && (end + 1 == comment.size() ||
                                     std::isspace(static_cast<unsigned char>(comment[end + 1]))))) {
        ++end;
    }
    std::string sentence = comment.substr(start, end - start);
    // Hex words are removed first; otherwise the number scan would take "0x6983" as the codes 0
    // and 6983.
    sentence = std::regex_replace(sentence, std::regex("0x[0-9A-Fa-f]+"), "");
    const std::regex number(R"((\d+)(?:\.\.(\d+))?)");
    for (auto it = std::sregex_iterator(sentence.begin(), sentence.end(), number);
         it != std::sregex_iterator(); ++it) {
        const int32_t first = std::stoi((*it)[1].str());
        if ((*it)[2].matched) {
            const int32_t last = std::stoi((*it)[2].str());
            // When both ends are multiples of ten the step is 10, otherwise 1: "610..640" gives
            // 610, 620, 630, 640, and "3..5" gives 3, 4, 5.
            const int32_t step = first % 10 == 0 && last % 10 == 0 ? 10 : 1;
            for (int32_t code = first; code <= last; code += step) {
                codes.insert(code);
            }
        } else {
            codes.insert(first);
        }
    }
    return codes;
}

TEST(ResultTable, EveryExportHasAFamily) {
    for (const Declaration& d : Declarations(Header())) {
        EXPECT_EQ(ExportFamilies().count(d.name), 1u) << d.name << " has no result family";
    }
    // Together with the check above, the map may hold no more names than the header declares.
    EXPECT_EQ(Declarations(Header()).size(), ExportFamilies().size());
}

// Each listed code is looked up with the C++ call in the family its export maps to; checked counts
// every listing, so a code listed by two exports counts twice.
TEST(ResultTable, EveryCodeAnExportListsHasASentenceInItsFamily) {
    size_t checked = 0;
    for (const Declaration& d : Declarations(Header())) {
        const std::set<int32_t> codes = ListedResults(d.comment);
        const auto family = ExportFamilies().find(d.name);
        ASSERT_NE(family, ExportFamilies().end()) << d.name;
        for (int32_t code : codes) {
            EXPECT_NE(Tessera_ResultFind(family->second, code), nullptr)
                << d.name << " lists result " << code << ", but the "
                << Tessera_ResultFamilyName(family->second) << " family has no sentence for it";
            ++checked;
        }
    }
    // The header lists results for the session, card information, verification, PEM,
    // certificate-read and certificate-check exports; a parser that found none checked nothing.
    EXPECT_GT(checked, 40u);
}

TEST(ResultTable, EveryCodeTheHeaderNamesIsWordedInSomeFamily) {
    const std::string header = Header();
    // Only the first "enum {" block of the header is searched, up to its first "};".
    const size_t enum_start = header.find("enum {");
    const size_t enum_end = header.find("};", enum_start);
    ASSERT_NE(enum_start, std::string::npos);
    const std::string block = header.substr(enum_start, enum_end - enum_start);
    // Each constant written as a TESSERA_ name equal to a decimal number, possibly negative, must
    // appear by name among the table's rows, in any family.
    const std::regex constant(R"((TESSERA_\w+)\s*=\s*(-?\d+))");
    std::set<std::string> worded;
    for (const Entry& entry : Table()) {
        worded.insert(entry.name);
    }
    size_t named = 0;
    for (auto it = std::sregex_iterator(block.begin(), block.end(), constant);
         it != std::sregex_iterator(); ++it) {
        ++named;
        EXPECT_EQ(worded.count((*it)[1].str()), 1u)
            << (*it)[1].str() << " = " << (*it)[2].str() << " has no sentence in any family";
    }
    // The lower bound shows that the pattern really matched the enum; a format that matched
    // nothing would otherwise pass with no checks.
    EXPECT_GT(named, 80u);
}

TEST(ResultTable, EntriesAreSpecificAndUnique) {
    std::set<std::pair<int32_t, int32_t>> seen;
    for (const Entry& entry : Table()) {
        SCOPED_TRACE(entry.name);
        // insert returns false in .second for a repeated (family, code) pair, so a code may appear
        // in several families but only once in each.
        EXPECT_TRUE(seen.insert({entry.family, entry.code}).second)
            << "twice in family " << Tessera_ResultFamilyName(entry.family);
        EXPECT_STRNE(Tessera_ResultFamilyName(entry.family), "unknown");
        EXPECT_GT(entry.text.size(), 3u);
        // Each row's sentence must be what the text lookup returns and must differ from the
        // fallback given for the unknown code 999999, so that a caller can tell a real sentence
        // from the fallback by its text.
        EXPECT_EQ(Tessera_ResultText(entry.family, entry.code), entry.text);
        EXPECT_NE(entry.text, Tessera_ResultText(entry.family, 999999)) << "the fallback text";
    }
    // Unknown codes and family 0 find nothing, and a family one past the last reads as "unknown".
    EXPECT_EQ(Tessera_ResultFind(TESSERA_FAMILY_SIGN, 999999), nullptr);
    EXPECT_EQ(Tessera_ResultFind(0, TESSERA_OK), nullptr) << "family 0 does not exist";
    EXPECT_STREQ(Tessera_ResultFamilyName(TESSERA_FAMILY_COUNT + 1), "unknown");
}

TEST(ResultTable, OneNumberReadsDifferentlyWhereItMeansSomethingElse) {
    const int32_t families[] = {TESSERA_FAMILY_PIN, TESSERA_FAMILY_PEM, TESSERA_FAMILY_CERT_CHECK,
                                TESSERA_FAMILY_VERIFY, TESSERA_FAMILY_SESSION};
    // For codes 1 and 2, at least four of the five families must word them, and texts.size()
    // equals found only when no two of those families share a sentence.
    for (int32_t code : {1, 2}) {
        std::set<std::string> texts;
        size_t found = 0;
        for (int32_t family : families) {
            if (const char* text = Tessera_ResultFind(family, code)) {
                texts.insert(text);
                ++found;
            }
        }
        EXPECT_GE(found, 4u) << code;
        EXPECT_EQ(texts.size(), found) << "code " << code << " reads the same in two families";
    }
    // 4 is a verdict of the certificate check and nothing in the PIN or PEM families.
    EXPECT_NE(Tessera_ResultFind(TESSERA_FAMILY_CERT_CHECK, 4), nullptr);
    EXPECT_EQ(Tessera_ResultFind(TESSERA_FAMILY_PIN, 4), nullptr);
    EXPECT_EQ(Tessera_ResultFind(TESSERA_FAMILY_PEM, 4), nullptr);
    // 350 is the card-information read in one family and the issuing-state query in another.
    EXPECT_STRNE(Tessera_ResultText(TESSERA_FAMILY_RANDOM_INFO, 350),
                 Tessera_ResultText(TESSERA_FAMILY_ISSUE, 350));
}

TEST(ResultTable, StatusWordsOnlyWhereExportsPassThemOn) {
    // Tessera_Reset1 returns a refused reset's status word (0x6983 = 27011); the PIN change and
    // the personalisation pass it on.
    for (int32_t family : {TESSERA_FAMILY_SESSION, TESSERA_FAMILY_PIN, TESSERA_FAMILY_ISSUE}) {
        // 0x6F00 must be worded in these three families as well; the lookup takes status words as
        // plain int32_t codes.
        EXPECT_NE(Tessera_ResultFind(family, 0x6983), nullptr) << family;
        EXPECT_NE(Tessera_ResultFind(family, 0x6F00), nullptr) << family;
    }
    for (int32_t family : {TESSERA_FAMILY_SIGN, TESSERA_FAMILY_VERIFY, TESSERA_FAMILY_CERT_CHECK}) {
        EXPECT_EQ(Tessera_ResultFind(family, 0x6983), nullptr) << family;
    }
    // Although this family words 0x6983 and 0x6F00, the number 0x5FFF must find nothing in it.
    EXPECT_EQ(Tessera_ResultFind(TESSERA_FAMILY_SESSION, 0x5FFF), nullptr);
}

// The C wrappers are compared with the C++ calls for every row, for the fallback text and for
// every family number from 0 to one past the last, which covers both out-of-range ends.
TEST(ResultTable, CGivesTheSameAnswers) {
    for (const Entry& entry : Table()) {
        // EXPECT_STREQ compares the texts and counts two null pointers as equal.
        EXPECT_STREQ(ResultFindFromC(entry.family, entry.code),
                     Tessera_ResultFind(entry.family, entry.code))
            << entry.name;
    }
    EXPECT_EQ(ResultFindFromC(TESSERA_FAMILY_SIGN, 999999), nullptr);
    EXPECT_STREQ(ResultTextFromC(TESSERA_FAMILY_SIGN, 999999),
                 Tessera_ResultText(TESSERA_FAMILY_SIGN, 999999));
    for (int32_t family = 0; family <= TESSERA_FAMILY_COUNT + 1; ++family) {
        EXPECT_STREQ(FamilyNameFromC(family), Tessera_ResultFamilyName(family));
    }
}

}  // namespace
}  // namespace tessera::tool_test
