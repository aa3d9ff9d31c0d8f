// Whole card lives through the tool alone: issue, sign, verify, check, in both editions, the
// two-step issue with a certificate made elsewhere, re-issue, and the demo.
#include <chrono>
#include <filesystem>
#include <thread>

#include "Tessera_Results.h"
#include "tool_fixture.h"

namespace tessera::tool_test {
namespace {

// Turns each byte into two uppercase hex digits, high nibble first. For 0xA7, 0xA7 >> 4 = 10 gives
// 'A' and 0xA7 & 0x0F = 7 gives '7'. Taking each byte as unsigned char keeps bytes above 0x7F from
// bringing sign bits into the shift.
std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
    return out;
}

// Adds to the shared fixture a way to hash files, so a digest given on the command line can be
// compared with what the tool signs from a file.
class ToolCycle : public ToolTest {
  protected:
    // SHA-1 of a file, from openssl, as 40 hex digits.
    std::string Sha1(const std::string& name) {
        // openssl writes the 20 raw digest bytes to name.sha1 in the work folder, and Hex makes
        // them 40 digits. A failed openssl run is recorded as a test failure, but whatever Read
        // returns is still hexed and handed back.
        EXPECT_TRUE(RunProgram(
            {"openssl", "dgst", "-sha1", "-binary", "-out", name + ".sha1", name}, work_.path()));
        return Hex(Read(name + ".sha1"));
    }
};

// Runs the issuing edition end to end on port 1. It issues, reads back, signs, verifies four ways
// and with openssl, checks the certificate at other times and against other CAs, round-trips PEM
// and draws random bytes.
TEST_F(ToolCycle, IssuingEditionFromBlankCardToCheckedCertificate) {
    NewCard(1, "reader");
    // A blank card answers, but has neither card information nor a certificate.
    const nlohmann::json blank = OkJson({"info"});
    EXPECT_EQ(blank["kind"], 100);
    EXPECT_EQ(blank["card_information_result"]["code"], 450);
    EXPECT_EQ(blank["certificate_result"]["family"], "cert-read");

    // Issue runs only with the unlock code in TESSERA_UNLOCK_CODE. --pubkey-out saves the new
    // public key so it can be compared later with what cert pubkey hands out.
    const nlohmann::json issued =
        OkJson({"issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem", "--holder", "Alice Example",
                "--card-info", "desk 7", "--pubkey-out", "issued-key.pem"},
               {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    ASSERT_TRUE(issued["steps"].is_array());
    std::string titles;
    // Every step must succeed and report a non-negative time. The titles are joined with newlines
    // so both card calls can be searched for in one string.
    for (const auto& step : issued["steps"]) {
        EXPECT_TRUE(step["ok"].get<bool>()) << step.dump();
        EXPECT_GE(step["milliseconds"].get<double>(), 0.0);
        titles += step["title"].get<std::string>() + "\n";
    }
    EXPECT_NE(titles.find("Tessera_InitCard1"), std::string::npos) << titles;
    EXPECT_NE(titles.find("Tessera_WriteCard1"), std::string::npos) << titles;

    const nlohmann::json info = OkJson({"info"});
    // The card-information record's length byte counts the holder's name alone.
    EXPECT_EQ(info["card_information"], "Alice Example");
    EXPECT_EQ(info["certificate_fields"]["holder"], "Alice Example");
    EXPECT_EQ(info["certificate_fields"]["issuer_name"], "Tessera Test CA");

    Write("doc.txt", "The quick brown fox jumps over the lazy dog.\n");
    // Signing takes the PIN from the environment, and the empty string is the standard input.
    Ok({"sign", "doc.txt", "-o", "doc.sig"}, "", {{"TESSERA_PIN", kDefaultPin}});
    // 128 bytes is the size of an RSA signature under a 1024-bit modulus.
    ASSERT_EQ(Read("doc.sig").size(), 128u);
    // Kept as hex so it can be passed inline to verify and compared with the digest-signing output
    // further down.
    const std::string signature_hex = Hex(Read("doc.sig"));

    // The key four ways: the card's certificate, a certificate file, key files in PEM and DER.
    Ok({"cert", "read", "-o", "card.der"});
    Ok({"cert", "pubkey", "-o", "key.pem"});
    Ok({"cert", "pubkey", "--format", "der", "-o", "key.der"});
    EXPECT_EQ(Read("key.pem"), Read("issued-key.pem")) << "the key issue handed out";
    // The empty option list verifies against the certificate on the card. Each other entry names a
    // key source on the command line, and every run must print text containing valid.
    for (const std::vector<std::string>& key : std::vector<std::vector<std::string>>{
             {}, {"--cert", "card.der"}, {"--key", "key.pem"}, {"--key", "key.der"}}) {
        std::vector<std::string> args = {"verify", "doc.txt", "-s", "doc.sig"};
        args.insert(args.end(), key.begin(), key.end());
        const Outcome outcome = Ok(args);
        EXPECT_NE(outcome.out.find("valid"), std::string::npos) << outcome.out;
    }
    // The -s argument also accepts the signature as a hex string in place of a file name.
    Ok({"verify", "doc.txt", "-s", signature_hex});
    // openssl agrees with the card's signature and the key the tool hands out.
    EXPECT_TRUE(RunProgram(
        {"openssl", "dgst", "-sha1", "-verify", "key.pem", "-signature", "doc.sig", "doc.txt"},
        work_.path()));

    // A changed document: exit 1, and the verification family's sentence for 580.
    Write("changed.txt", "The quick brown fox jumps over the lazy cat.\n");
    // Run is used rather than Ok because exit status 1 is expected. With --json the result still
    // goes to standard output, while the sentence goes to standard error.
    const Outcome mismatch = Run({"--json", "verify", "changed.txt", "-s", "doc.sig"});
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_NE(mismatch.err.find(Tessera_ResultText(TESSERA_FAMILY_VERIFY, 580)), std::string::npos)
        << mismatch.err;
    const nlohmann::json mismatch_json = ParseJson(mismatch, "verify changed");
    EXPECT_EQ(mismatch_json["result"]["code"], 580);
    EXPECT_EQ(mismatch_json["valid"], false);

    // PKCS #1 v1.5 signatures are deterministic: the digest signed directly gives the same one.
    const Outcome by_digest =
        Ok({"sign", "--digest", Sha1("doc.txt")}, "", {{"TESSERA_PIN", kDefaultPin}});
    EXPECT_EQ(by_digest.out, signature_hex + "\n");

    // The certificate against the CA, now and at times outside its validity.
    Ok({"cert", "check"});
    // 2000 falls before the new certificate's validity and the end of 2099 falls after it. The
    // check must exit 1 and give verdict 2 and 3 respectively.
    const std::vector<std::pair<std::string, int>> times = {{"20000101000000", 2},
                                                            {"20991231235959", 3}};
    for (const auto& [at, verdict] : times) {
        const Outcome outcome = Run({"--json", "cert", "check", "--at", at});
        EXPECT_EQ(outcome.status, 1) << at;
        EXPECT_EQ(ParseJson(outcome, at)["verdict"]["code"], verdict) << at;
    }
    // A second CA with its own name and key. Checking the card's certificate against it must give
    // verdict 1.
    ASSERT_TRUE(MakeCa("other", "Another CA"));
    const Outcome foreign = Run({"--json", "cert", "check", "--ca", "other.pem"});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(ParseJson(foreign, "other CA")["verdict"]["code"], 1);
    // Naming the certificate file and the usual CA explicitly passes just as the defaults do.
    Ok({"cert", "check", "--cert", "card.der", "--ca", "ca.pem"});
    // The library reads casign.cer as DER only; a PEM one is pointed out, a missing one named.
    const std::string ca_file = tool_.system() + "/casign.cer";
    // The DER content is saved so casign.cer can be restored once the PEM and missing-file cases
    // are done.
    const std::string ca_der = ReadText(ca_file);
    WriteText(ca_file, Read("ca.pem"));
    const Outcome pem_ca = Run({"--json", "cert", "check"});
    EXPECT_EQ(pem_ca.status, 1);
    EXPECT_EQ(ParseJson(pem_ca, "PEM casign.cer")["verdict"]["code"], 4);
    EXPECT_NE(pem_ca.err.find("PEM text"), std::string::npos) << pem_ca.err;
    std::filesystem::remove(ca_file);
    const Outcome no_ca = Run({"cert", "check"});
    EXPECT_EQ(no_ca.status, 1);
    // A missing casign.cer surfaces as cert-check result 320, and the message names the full path.
    EXPECT_NE(no_ca.err.find("cert-check result 320"), std::string::npos) << no_ca.err;
    EXPECT_NE(no_ca.err.find(ca_file), std::string::npos) << no_ca.err;
    WriteText(ca_file, ca_der);

    // The certificate as PEM decodes to the same DER, which openssl reads.
    Ok({"cert", "read", "--pem", "-o", "card.pem"});
    EXPECT_NE(Read("card.pem").find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    Ok({"pem", "decode", "card.pem", "-o", "card2.der"});
    EXPECT_EQ(Read("card2.der"), Read("card.der"));
    EXPECT_TRUE(RunProgram({"openssl", "x509", "-inform", "DER", "-in", "card.der", "-noout"},
                           work_.path()));
    EXPECT_TRUE(RunProgram({"openssl", "x509", "-in", "card.pem", "-noout"}, work_.path()));

    // random 32 yields 32 bytes as 64 hex digits. Two draws that differ show the output is not
    // fixed.
    const std::string first = OkJson({"random", "32"})["random"];
    const std::string second = OkJson({"random", "32"})["random"];
    EXPECT_EQ(first.size(), 64u);
    EXPECT_NE(first, second);
}

// Issues a token-kind card on port 2 with the issuing edition, then drives it with the token
// edition. The with helper puts --edition token -p 2 in front of each command's arguments.
TEST_F(ToolCycle, TokenEditionOnATokenIssuedByTheIssuingEdition) {
    NewCard(2, "token");
    Issue(2, "Token Holder");
    const std::vector<std::string> token = {"--edition", "token", "-p", "2"};
    const auto with = [&token](std::vector<std::string> args) {
        args.insert(args.begin(), token.begin(), token.end());
        return args;
    };
    // The token edition must report kind 200 for this card.
    EXPECT_EQ(OkJson(with({"identify"}))["kind"], 200);

    Write("msg", "meet me at the usual place");
    Ok(with({"cert", "read", "-o", "token.der"}));
    Ok(with({"cert", "pubkey", "-o", "token-key.pem"}));
    // Encrypting under the card's certificate, a certificate file and a PEM key file must each
    // round-trip through the card's decryption. The ciphertext is always 128 bytes, the modulus
    // size.
    for (const std::vector<std::string>& key : std::vector<std::vector<std::string>>{
             {}, {"--cert", "token.der"}, {"--key", "token-key.pem"}}) {
        std::vector<std::string> args = with({"encrypt", "msg", "-o", "msg.enc"});
        args.insert(args.end(), key.begin(), key.end());
        Ok(args);
        ASSERT_EQ(Read("msg.enc").size(), 128u);
        Ok(with({"decrypt", "msg.enc", "-o", "msg.out"}));
        EXPECT_EQ(Read("msg.out"), Read("msg"));
    }
    // A ciphertext made by openssl under the key the tool hands out decrypts on the card.
    ASSERT_TRUE(
        RunProgram({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", "token-key.pem",
                    "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", "msg", "-out", "openssl.enc"},
                   work_.path()));
    // The openssl ciphertext is raw bytes, which --format bin names.
    Ok(with({"decrypt", "openssl.enc", "--format", "bin", "-o", "openssl.out"}));
    EXPECT_EQ(Read("openssl.out"), Read("msg"));

    // Signing a digest and verifying a bare digest are the token edition's.
    const std::string digest = Sha1("msg");
    Ok(with({"sign", "--digest", digest, "-o", "msg.sig"}), "", {{"TESSERA_PIN", kDefaultPin}});
    Ok(with({"verify", "--digest", digest, "-s", "msg.sig"}));
    Ok(with({"verify", "msg", "-s", "msg.sig"}));
    std::string other = digest;
    // Setting the first digit to '1' if it was '0', and to '0' otherwise, always yields a
    // different digest, so verification must fail with result 580.
    other[0] = other[0] == '0' ? '1' : '0';
    const Outcome wrong = Run(with({"verify", "--digest", other, "-s", "msg.sig"}));
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("verify result 580"), std::string::npos) << wrong.err;

    // Under a 128-byte modulus, PKCS #1 v1.5 padding leaves at most 128 - 11 = 117 message bytes.
    // 118 bytes is one too many, and the tool must refuse with exit 2.
    Write("long", std::string(118, 'x'));
    EXPECT_EQ(Run(with({"encrypt", "long"})).status, 2);
    // The issuing edition has no RSA encryption and cannot verify a bare digest.
    EXPECT_EQ(Run({"-p", "2", "encrypt", "msg"}).status, 2);
    EXPECT_EQ(Run({"-p", "2", "verify", "--digest", digest, "-s", "msg.sig"}).status, 2);
}

// The card is made with its own issuer code, so any later issue must name that code.
TEST_F(ToolCycle, ReissueNeedsTheIssuerCode) {
    NewCard(1, "reader", "ISSUER01");
    Issue(1, "First Holder");
    Ok({"cert", "pubkey", "-o", "first.pem"});

    // Without --issuer-code a second issue must fail with result 130 and point to the option.
    const Outcome without = Run({"issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem"}, "",
                                {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    EXPECT_EQ(without.status, 1);
    EXPECT_NE(without.err.find("issue result 130"), std::string::npos) << without.err;
    EXPECT_NE(without.err.find("--issuer-code"), std::string::npos) << without.err;

    // A code that does not match must give result 90.
    const Outcome wrong =
        Run({"issue", "--issuer-code", "WRONG001", "--ca-key", "ca.key", "--ca-cert", "ca.pem"}, "",
            {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("issue result 90"), std::string::npos) << wrong.err;

    Issue(1, "Second Holder", {"--issuer-code", "ISSUER01"});
    Ok({"cert", "pubkey", "-o", "second.pem"});
    EXPECT_NE(Read("second.pem"), Read("first.pem")) << "re-issuing makes a new key pair";
    EXPECT_EQ(OkJson({"info"})["card_information"], "Second Holder");
    Write("doc", "after re-issue");
    Ok({"sign", "doc", "-o", "doc.sig"}, "", {{"TESSERA_PIN", kDefaultPin}});
    // The new signature must verify under the second key, so the card signs with the new pair.
    Ok({"verify", "doc", "-s", "doc.sig", "--key", "second.pem"});
}

// Passes one DER object per file id to issue, then uses card show to check that each file records
// the full object size. It then shows that an oversize object is refused.
TEST_F(ToolCycle, ObjectsGoIntoTheirFiles) {
    NewCard(1, "reader");
    // DER objects with the long length form the library writes: 30 81 xx and 30 82 xx xx.
    const auto object = [](size_t total) {
        // Below 259 bytes the length fits in one byte after 30 81. For example, 200 gives 30 81 C5
        // (197) followed by 197 bytes. 300 uses 30 82 with 296 = 0x0128 as 01 28. resize pads with
        // 'o' up to total.
        std::string der = total < 259
                              ? std::string("\x30\x81") + static_cast<char>(total - 3)
                              : std::string("\x30\x82") + static_cast<char>((total - 4) >> 8) +
                                    static_cast<char>((total - 4) & 0xFF);
        der.resize(total, 'o');
        return der;
    };
    const std::vector<std::pair<std::string, size_t>> objects = {
        {"1002", 200}, {"1004", 300}, {"1005", 150}, {"1006", 1000}};
    std::vector<std::string> options;
    for (const auto& [id, size] : objects) {
        Write(id + ".der", object(size));
        options.insert(options.end(), {"--object", id + "=" + id + ".der"});
    }
    Issue(1, "Object Holder", options);
    // card show is given the card's file, and each file id must appear in its output.
    const std::string shown = Ok({"card", "show", CardFile(1)}).out;
    for (const auto& [id, size] : objects) {
        EXPECT_NE(shown.find("file " + id), std::string::npos) << shown;
        const size_t line = shown.find("file " + id);
        // The text runs from the file id to the next newline, so the size is looked for on that
        // file's line only.
        const std::string text = shown.substr(line, shown.find('\n', line) - line);
        EXPECT_NE(text.find("written " + std::to_string(size)), std::string::npos) << text;
    }
    // An object larger than its file is refused before the card is touched.
    Write("big.der", object(400));
    NewCard(2, "reader");
    const Outcome big = Run({"-p", "2", "issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem",
                             "--object", "1002=big.der"},
                            "", {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    EXPECT_EQ(big.status, 2);
    EXPECT_NE(big.err.find("holds 288"), std::string::npos) << big.err;
    EXPECT_EQ(OkJson({"-p", "2", "info"})["card_information_result"]["code"], 450) << "still blank";
}

// With --uncheckable-ca, a 2048-bit CA is accepted for issuing but draws a warning, and checking
// against it does give verdict 4. The usual 1024-bit CA draws no warning.
TEST_F(ToolCycle, ACaTheLibraryCannotCheckAgainstIsPointedOut) {
    ASSERT_TRUE(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                            "/CN=Big CA", "-keyout", "big.key", "-out", "big.pem"},
                           work_.path()));
    NewCard(1, "reader");
    const Outcome issued =
        Ok({"issue", "--ca-key", "big.key", "--ca-cert", "big.pem", "--uncheckable-ca"}, "",
           {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    EXPECT_NE(issued.err.find("warning: big.pem holds no 1024-bit RSA key"), std::string::npos)
        << issued.err;
    // What the warning says comes true.
    const Outcome checked = Run({"--json", "cert", "check", "--ca", "big.pem"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(ParseJson(checked, "check against a 2048-bit CA")["verdict"]["code"], 4);
    // The usual CA gives no such warning.
    NewCard(2, "reader");
    const Outcome usual = Ok({"-p", "2", "issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem"}, "",
                             {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    EXPECT_EQ(usual.err.find("warning"), std::string::npos) << usual.err;
}

// Same fixture and Sha1 helper, grouped apart for the issue that waits for a certificate file.
class ToolTwoStep : public ToolCycle {};

TEST_F(ToolTwoStep, CertificateMadeElsewhereWhileTheToolWaits) {
    NewCard(3, "reader");
    // Start returns at once with the child's pid. The test can then act as the CA while the tool
    // waits up to 60 seconds for c3.der.
    const pid_t pid = tool_.Start({"--json", "-p", "3", "issue", "--cert", "c3.der", "--pubkey-out",
                                   "k3.pem", "--wait", "60"},
                                  "two-step", {{"TESSERA_UNLOCK_CODE", kUnlockCode}});
    // The CA's side: wait for the key, certify it, put the certificate in place in one move.
    for (int i = 0; i < 300 && Read("k3.pem").find("-----END") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(RunProgram(
        {"openssl", "x509", "-new", "-subj", "/CN=Two Step", "-force_pubkey", "k3.pem", "-CA",
         "ca.pem", "-CAkey", "ca.key", "-sha1", "-days", "30", "-outform", "DER", "-out", "c3.tmp"},
        work_.path()));
    // openssl writes c3.tmp and the rename moves it under the watched name, so the tool sees
    // either no file or the complete certificate.
    std::filesystem::rename(File("c3.tmp"), File("c3.der"));
    // Wait collects the exit status and the output of the started tool.
    const Outcome outcome = tool_.Wait(pid, "two-step");
    ExpectClean(outcome, "two-step issue");
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const nlohmann::json report = ParseJson(outcome, "two-step");
    std::string titles;
    for (const auto& step : report["steps"]) {
        titles += step["title"].get<std::string>() + "\n";
    }
    EXPECT_NE(titles.find("Wait for the certificate in c3.der"), std::string::npos) << titles;

    // The holder on the card comes from the subject the CA chose, since this issue was given no
    // --holder.
    EXPECT_EQ(OkJson({"-p", "3", "info"})["certificate_fields"]["holder"], "Two Step");
    Write("doc", "two steps");
    Ok({"-p", "3", "sign", "doc", "-o", "doc.sig"}, "", {{"TESSERA_PIN", kDefaultPin}});
    Ok({"-p", "3", "verify", "doc", "-s", "doc.sig", "--key", "k3.pem"});
    Ok({"-p", "3", "cert", "check"});
}

// On port 4, a stale certificate, a timeout and a certificate for another key are each tried.
// After the failures, format lets a normal issue succeed.
TEST_F(ToolTwoStep, AWrongOrMissingCertificateLeavesACardThatFormatRecovers) {
    NewCard(4, "reader");
    const Tool::Env unlock = {{"TESSERA_UNLOCK_CODE", kUnlockCode}};
    // A certificate file that exists before the key does is stale.
    Write("old.der", "old");
    EXPECT_EQ(
        Run({"-p", "4", "issue", "--cert", "old.der", "--pubkey-out", "k.pem"}, "", unlock).status,
        2);

    // With --wait 1 and no never.der, the tool must give up with exit 1, say within 1 second, and
    // quote the format command for port 4.
    const Outcome timeout =
        Run({"-p", "4", "issue", "--cert", "never.der", "--pubkey-out", "k.pem", "--wait", "1"}, "",
            unlock);
    EXPECT_EQ(timeout.status, 1);
    EXPECT_NE(timeout.err.find("within 1 second\n"), std::string::npos) << timeout.err;
    EXPECT_NE(timeout.err.find("\"tessera-tool -p 4 format\""), std::string::npos) << timeout.err;

    // The prepared card already has its files: issuing again fails until it is formatted.
    const Outcome again =
        Run({"-p", "4", "issue", "--ca-key", "ca.key", "--ca-cert", "ca.pem"}, "", unlock);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("issue result 140"), std::string::npos) << again.err;
    Ok({"-p", "4", "format"});

    // A certificate for some other key is refused before anything is written.
    ASSERT_TRUE(RunProgram(
        {"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-subj", "/CN=Somebody Else",
         "-keyout", "else.key", "-outform", "DER", "-out", "else.der"},
        work_.path()));
    const pid_t pid = tool_.Start(
        {"-p", "4", "issue", "--cert", "c4.der", "--pubkey-out", "k4.pem", "--wait", "60"},
        "foreign", unlock);
    // Only the existence of k4.pem is awaited, because the certificate copied in is not built from
    // it.
    for (int i = 0; i < 300 && !Exists(File("k4.pem")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::filesystem::copy_file(File("else.der"), File("c4.der"));
    const Outcome foreign = tool_.Wait(pid, "foreign");
    ExpectClean(foreign, "foreign certificate");
    EXPECT_EQ(foreign.status, 1);
    EXPECT_NE(foreign.err.find("another key"), std::string::npos) << foreign.err;
    // The way out names the port the card is on.
    EXPECT_NE(foreign.err.find("\"tessera-tool -p 4 format\""), std::string::npos) << foreign.err;

    // After format the card takes a normal issue again and shows the new holder.
    Ok({"-p", "4", "format"});
    Issue(4, "Recovered");
    EXPECT_EQ(OkJson({"-p", "4", "info"})["card_information"], "Recovered");
}

// These tests make no card beforehand; the demo brings its own.
class ToolDemo : public ToolTest {};

TEST_F(ToolDemo, RunsEveryStepOnAFreshCard) {
    // The demo must report at least 20 steps, every one ok. Without --keep it must remove its
    // folder afterwards.
    const nlohmann::json demo = OkJson({"demo"});
    ASSERT_TRUE(demo["steps"].is_array());
    EXPECT_GE(demo["steps"].size(), 20u);
    for (const auto& step : demo["steps"]) {
        EXPECT_TRUE(step["ok"].get<bool>()) << step.dump();
    }
    EXPECT_EQ(demo["card_information"], "Demo Card Holder");
    EXPECT_FALSE(Exists(demo["folder"].get<std::string>())) << "the demo folder is removed";

    // Human output: each step with its outcome in words.
    const Outcome text = Ok({"demo"});
    EXPECT_NE(text.out.find("the signature is valid"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(Tessera_ResultText(TESSERA_FAMILY_CERT_CHECK, 0)), std::string::npos);
}

TEST_F(ToolDemo, KeepsItsCardInAGivenFolder) {
    const std::string cards = File("demo-cards");
    // --card-dir points the demo and the later info at a folder inside the work folder. --keep
    // leaves both the demo folder and COM1.card in place.
    const nlohmann::json demo = OkJson({"--card-dir", cards, "demo", "--keep"});
    const std::string folder = demo["folder"];
    EXPECT_TRUE(Exists(folder));
    EXPECT_TRUE(Exists(cards + "/COM1.card"));
    const nlohmann::json info = OkJson({"--card-dir", cards, "info"});
    EXPECT_EQ(info["certificate_fields"]["holder"], "Demo Card Holder");
    // Only the demo folder is removed, so the next demo finds COM1.card already there.
    std::filesystem::remove_all(folder);
    // A card that is there already is not replaced.
    const Outcome again = Run({"--card-dir", cards, "demo"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace tessera::tool_test
