// The fault sweep: every export that exchanges with the card runs against a virtual card with
// the reader breaking its 1st exchange, then its 2nd, its 3rd ... until a run goes through
// untouched, once for each way of breaking it (an answer that never came from the card, an
// answer lost after the card acted, a length claim above the room, and one exactly one byte
// above it).  Every broken run must end in a failure code the export documents, never 0, and
// leave the card fit for use: the PIN verifies, a signature verifies, the certificate reads
// back; an interrupted issuing can be run again to a working card.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>

#include "Tessera_Results.h"
#include "sweep_support.h"

namespace tessera::test::sweep {
namespace {

// What a run needs beyond the card: a session opened before arming (0 for exports that open
// their own), the templates' key and certificate, and the armed reader.  Settle ends the
// exchanges of the export under test: it notes whether the fault fired and disarms, so that
// what a call checks afterwards (a signature verified on the card, say) runs untouched.
class Run {
  public:
    Run(const Api& api_in, int32_t handle_in, const Cards& cards_in, const Faulty& reader)
        : api(api_in), handle(handle_in), cards(cards_in), reader_(reader) {}
    const Api& api;
    const int32_t handle;
    const Cards& cards;

    bool Settle() {
        if (!settled_) {
            settled_ = true;
            fired_ = reader_.Fired();
            exchanges_ = reader_.Exchanges();
            DisarmAll();
        }
        return fired_;
    }
    uint32_t Exchanges() const { return exchanges_; }

  private:
    const Faulty& reader_;
    bool settled_ = false;
    bool fired_ = false;
    uint32_t exchanges_ = 0;
};

enum class After { kUse, kUseEitherPin, kIssueAgain, kWriteAgain };

struct Operation {
    const char* name;
    Template start;
    bool session;           // opened with InitEnv1 and Reset1 before the fault is armed
    Documented documented;  // the failures it may report
    int32_t success;        // what the untouched run returns
    // Runs the export once.  A call that checks outputs settles the run first; a successful
    // run checks its outputs, a failed one that its in/out lengths kept their values.
    std::function<int32_t(Run&)> call;
    After after = After::kUse;
    // The call checks every output of a successful run, so that a run whose answer lost its
    // data (FAULTY_EMPTY) may succeed if what it returns is still right.
    bool outputs_checked = false;
};

constexpr int32_t kModes[] = {FAULTY_STATUS, FAULTY_LOST, FAULTY_OVERLONG, FAULTY_OVERLONG_BY_ONE,
                              FAULTY_EMPTY};
// Far more exchanges than any export makes: a sweep that gets here has a run that never ends.
constexpr uint32_t kMostSteps = 400;

const char* ModeName(int32_t mode) {
    switch (mode) {
        case FAULTY_STATUS:
            return "status 6F00, not forwarded";
        case FAULTY_LOST:
            return "answer lost after the card acted";
        case FAULTY_OVERLONG:
            return "length claim 255";
        case FAULTY_EMPTY:
            return "9000 kept, data dropped";
        case FAULTY_OVERLONG_BY_ONE:
            return "length claim room + 1";
        default:
            return "?";
    }
}

const Documented kSession{TESSERA_FAMILY_SESSION, {1, 2, 5, 740}};
const Documented kReset{TESSERA_FAMILY_SESSION, Join({{1, 9}, Range(610, 640)}), true};
const Documented kIdentify{TESSERA_FAMILY_SESSION, Join({{1, 2, 5, 40, 740}, Range(610, 640)})};
const Documented kRandom{TESSERA_FAMILY_RANDOM_INFO, {1, 9, 20, 50, 740}};
const Documented kCardInfo{TESSERA_FAMILY_RANDOM_INFO, {20, 350, 450, 740}};
const Documented kAppPin{TESSERA_FAMILY_PIN, {1, 2, 740}};
const Documented kVerifyPin{TESSERA_FAMILY_PIN, {1, 2, 3, 9, 740}};
const Documented kUnlock{TESSERA_FAMILY_PIN, {1, 2, 120, 740}};
// The PIN change starts with a reset and passes its result on.
const Documented kChangePin{TESSERA_FAMILY_PIN,
                            Join({{1, 2, 9, 50, 110, 650, 660, 740}, Range(610, 640)}), true};
const Documented kSign{TESSERA_FAMILY_SIGN, {1, 2, 9, 90, 510, 540, 550, 740}};
const Documented kSignSp{TESSERA_FAMILY_SIGN, {9, 90, 510, 540, 550, 740}};
const Documented kCertificate{TESSERA_FAMILY_CERT_READ, {1, 2, 400, 490, 740}};
const Documented kEncrypt{TESSERA_FAMILY_RSA, {1, 5, 6, 9, 20, 50, 740}};
const Documented kDecrypt{TESSERA_FAMILY_RSA, {1, 2, 20, 540, 730, 740}};
// FormatCard1 and WriteCard1 pass their reset's result on (a card state, or the status word of
// a refused reset); InitCard1 maps both to 1000.
const Documented kFormat{TESSERA_FAMILY_ISSUE, Join({{1, 9, 380, 1000}, Range(610, 640)}), true};
const Documented kInitCard{TESSERA_FAMILY_ISSUE,
                           Join({{1, 9, 20, 50, 70, 90, 100, 130, 140},
                                 Range(180, 310),
                                 {350, 360, 380, 600, 650, 660, 680, 690, 720, 1000}})};
const Documented kWriteCard{
    TESSERA_FAMILY_ISSUE,
    Join({{1, 9, 50, 70, 270, 280, 290, 400, 410, 420, 430, 440, 450, 470, 500, 650, 660, 1000},
          Range(610, 640)}),
    true, true};

// Signs through one of the four signing exports; the untouched run's signature must verify.
int32_t SignWith(Run& run, decltype(Api::SignDigest1) sign, bool hash) {
    const Bytes data = RandomBytes(300);
    const Bytes digest = Sha1(data);
    Bytes signature(128, 0);
    uint32_t length = 128;
    const Bytes& input = hash ? data : digest;
    const int32_t result = sign(run.handle, 0, input.data(), static_cast<uint32_t>(input.size()),
                                signature.data(), &length, kDefaultPin);
    run.Settle();
    EXPECT_EQ(length, 128u);
    if (result == 0) {
        EXPECT_TRUE(SignatureMatches(run.cards.modulus(), digest, signature));
    }
    return result;
}

int32_t Prepare(Run& run, const char* issuer_code) {
    Bytes key(140, 0);
    uint32_t length = 9;
    const int32_t result = run.api.InitCard1(run.handle, key.data(), &length, issuer_code);
    EXPECT_EQ(length, result == 0 ? 140u : 9u);
    return result;
}

std::vector<Operation> SharedOperations() {
    return {
        {"InitEnv1", Template::kIssued, false, kSession, 0,
         [](Run& run) {
             int32_t handle = 0;
             const int32_t result = run.api.InitEnv1(kPort, &handle);
             run.Settle();
             // On 1 and 5 the reader stays open; on 2 there is nothing to close.
             if (handle != 0) {
                 EXPECT_EQ(run.api.ClearEnv1(&handle), 0);
             }
             return result;
         }},
        {"Reset1", Template::kIssued, true, kReset, 0,
         [](Run& run) { return run.api.Reset1(run.handle); }},
        {"LocalVerify1", Template::kIssued, true, kAppPin, 0,
         [](Run& run) { return run.api.LocalVerify1(run.handle); }},
        {"GetRanum1 (32 bytes)", Template::kIssued, true, kRandom, 0,
         [](Run& run) {
             Bytes out(32, 0);
             const uint32_t length = 32;
             return run.api.GetRanum1(run.handle, out.data(), &length);
         }},
        {"GetCardInfo1", Template::kIssued, true, kCardInfo, 0,
         [](Run& run) {
             Bytes out(200, 0);
             uint32_t length = 77;
             const int32_t result = run.api.GetCardInfo1(run.handle, out.data(), &length);
             run.Settle();
             if (result != 0) {
                 EXPECT_EQ(length, 77u) << "a failed read changed the length";
             } else if (length <= out.size()) {
                 EXPECT_EQ(std::string(out.begin(), out.begin() + length), kHolder);
             }
             return result;
         },
         After::kUse, true},
        {"VerifyPin1", Template::kIssued, true, kVerifyPin, 0,
         [](Run& run) { return run.api.VerifyPin1(run.handle, 0, kDefaultPin, 0); }},
        {"UnlockPin1", Template::kIssued, true, kUnlock, 0,
         [](Run& run) { return run.api.UnlockPin1(run.handle, kUnlockCode, kDefaultPin); }},
        {"ChangeUsePin1", Template::kIssued, true, kChangePin, 0,
         [](Run& run) { return run.api.ChangeUsePin1(run.handle, kDefaultPin, kOtherPin); },
         After::kUseEitherPin},
        {"SignProc1", Template::kIssued, true, kSign, 0,
         [](Run& run) { return SignWith(run, run.api.SignProc1, true); }, After::kUse, true},
        {"SignProc_Sp", Template::kIssued, true, kSignSp, 0,
         [](Run& run) { return SignWith(run, run.api.SignProcSp, true); }, After::kUse, true},
        {"SignDigest1", Template::kIssued, true, kSign, 0,
         [](Run& run) { return SignWith(run, run.api.SignDigest1, false); }, After::kUse, true},
        {"GetSignCert1", Template::kIssued, true, kCertificate, 0,
         [](Run& run) {
             Bytes cert(2048, 0);
             uint32_t length = 5;
             const int32_t result = run.api.GetSignCert1(run.handle, cert.data(), &length);
             run.Settle();
             if (result != 0) {
                 EXPECT_EQ(length, 5u) << "a failed read changed the length";
             } else {
                 cert.resize(std::min<size_t>(length, cert.size()));
                 EXPECT_TRUE(cert == run.cards.certificate) << "the certificate read is not whole";
             }
             return result;
         },
         After::kUse, true},
    };
}

std::vector<Operation> IssuingUseOperations() {
    std::vector<Operation> operations = SharedOperations();
    operations.push_back({"IdentifyCard1", Template::kIssued, false, kIdentify,
                          TESSERA_CARD_READER_CARD,
                          [](Run& run) { return run.api.IdentifyCard1(kPort); }});
    return operations;
}

std::vector<Operation> IssuingOperations() {
    return {
        {"FormatCard1 (prepared card)", Template::kPrepared, true, kFormat, 0,
         [](Run& run) { return run.api.FormatCard1(run.handle); }, After::kIssueAgain},
        {"InitCard1 (blank card)", Template::kBlank, true, kInitCard, 0,
         [](Run& run) { return Prepare(run, ""); }, After::kIssueAgain},
        {"InitCard1 (issued card, issuer code)", Template::kIssued, true, kInitCard, 0,
         [](Run& run) { return Prepare(run, kIssuerCode); }, After::kIssueAgain},
        {"WriteCard1 (prepared card)", Template::kPrepared, true, kWriteCard, 0,
         [](Run& run) { return WriteCard(run.api, run.handle, run.cards.certificate); },
         After::kWriteAgain},
    };
}

std::vector<Operation> TokenOperations() {
    std::vector<Operation> operations = SharedOperations();
    operations.push_back({"IdentifyCard1", Template::kIssued, false, kIdentify,
                          TESSERA_CARD_USB_TOKEN,
                          [](Run& run) { return run.api.IdentifyCard1(kPort); }});
    operations.push_back({"Sign_NoHash1", Template::kIssued, true, kSign, 0,
                          [](Run& run) { return SignWith(run, run.api.SignNoHash1, false); },
                          After::kUse, true});
    operations.push_back({"rsaPubkeyEncrypt1 (16 bytes)", Template::kIssued, true, kEncrypt, 0,
                          [](Run& run) {
                              const Bytes modulus = run.cards.modulus();
                              const Bytes plaintext = RandomBytes(16);
                              Bytes out(128, 0);
                              uint32_t length = 128;
                              const int32_t result =
                                  run.api.RsaEncrypt1(modulus.data(), plaintext.data(), 16,
                                                      out.data(), &length, run.handle);
                              run.Settle();
                              EXPECT_EQ(length, 128u);
                              if (result == 0) {
                                  // The card decrypts what a successful run encrypted.
                                  Bytes back(128, 0);
                                  uint32_t back_length = 128;
                                  EXPECT_EQ(run.api.RsaDecrypt1(0, out.data(), 128, back.data(),
                                                                &back_length, run.handle),
                                            0);
                                  back.resize(std::min<size_t>(back_length, back.size()));
                                  EXPECT_TRUE(back == plaintext);
                              }
                              return result;
                          },
                          After::kUse, true});
    operations.push_back({"rsaPrikeyDecrypt1", Template::kIssued, true, kDecrypt, 0,
                          [](Run& run) {
                              // Encrypted on the host under the card's public key: 00 02, non-zero
                              // padding, 00, the plaintext.
                              const Bytes plaintext = Hex("0011223344556677");
                              Bytes block(128, 0x5A);
                              block[0] = 0x00;
                              block[1] = 0x02;
                              block[127 - plaintext.size()] = 0x00;
                              std::copy(plaintext.begin(), plaintext.end(), block.end() - 8);
                              const Bytes ciphertext = PublicOperation(run.cards.modulus(), block);
                              Bytes out(128, 0);
                              uint32_t length = 128;
                              const int32_t result = run.api.RsaDecrypt1(
                                  0, ciphertext.data(), 128, out.data(), &length, run.handle);
                              run.Settle();
                              if (result != 0) {
                                  EXPECT_EQ(length, 128u)
                                      << "a failed decryption changed the length";
                              } else {
                                  out.resize(std::min<size_t>(length, out.size()));
                                  EXPECT_TRUE(out == plaintext);
                              }
                              return result;
                          },
                          After::kUse, true});
    return operations;
}

// After a broken run the card must still serve: for an issuing step, once issued again.
void ExpectCardStillServes(Edition edition, const Operation& op) {
    const Cards& cards = Templates(edition);
    const Api& api = EditionApi(edition);
    switch (op.after) {
        case After::kUse:
            ExpectUsable(api, cards.public_key, cards.certificate);
            break;
        case After::kUseEitherPin:
            // A change whose answer is lost may have taken effect on the card.
            ExpectUsable(api, cards.public_key, cards.certificate, {kDefaultPin, kOtherPin});
            break;
        case After::kIssueAgain:
        case After::kWriteAgain: {
            const Bytes key = IssueAgain(op.after == After::kWriteAgain, cards.public_key);
            if (key.size() == 140) {
                ExpectUsable(api, key, cards.certificate);
            }
            break;
        }
    }
}

int FailureCount() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

struct Tally {
    int runs = 0;
    int broken = 0;
};

// Sweeps one export through every step and mode.  The sweep of an export stops at its first
// failing run: the runs after it would only repeat the finding.
void Sweep(Edition edition, const Operation& op, Tally* tally) {
    const Api& api = EditionApi(edition);
    const Cards& cards = Templates(edition);
    const Faulty& reader = ReaderOf(edition);
    const int failures_before = FailureCount();
    for (const int32_t mode : kModes) {
        bool untouched = false;
        for (uint32_t step = 1; step <= kMostSteps && !untouched; ++step) {
            SCOPED_TRACE(std::string(Name(edition)) + " edition, " + op.name + ", " +
                         ModeName(mode) + ", exchange " + std::to_string(step));
            DisarmAll();
            Restore(edition, op.start);
            int32_t handle = 0;
            if (op.session && (handle = OpenCard(api)) == 0) {
                return;
            }
            reader.Arm(mode, step);
            Run run(api, handle, cards, reader);
            const int32_t result = op.call(run);
            const bool fired = run.Settle();
            // The last run is the first whose armed exchange lies past the export's exchanges.
            untouched = run.Exchanges() < step;
            ++tally->runs;
            if (fired) {
                ++tally->broken;
                // A lost answer's data may not have been needed; the call checked the outputs.
                const bool may_succeed =
                    mode == FAULTY_EMPTY && op.outputs_checked && result == op.success;
                EXPECT_TRUE(may_succeed || op.documented.Contains(result))
                    << "result " << result << " is not a documented failure of " << op.name;
            } else {
                EXPECT_EQ(result, op.success)
                    << "the run (" << run.Exchanges() << " exchanges) "
                    << (untouched ? "untouched" : "unchanged") << " fails";
            }
            if (handle != 0) {
                EXPECT_EQ(api.ClearEnv1(&handle), 0);
            }
            // A run that reached its armed exchange without a change to break (an answer with
            // no data to drop) is a plain run again: the untouched run checks what it leaves.
            if (fired || untouched) {
                ExpectCardStillServes(edition, op);
            }
            if (FailureCount() != failures_before) {
                return;
            }
        }
        EXPECT_TRUE(untouched) << op.name << ": no run went through within " << kMostSteps
                               << " exchanges";
    }
}

void SweepAll(Edition edition, const std::vector<Operation>& operations) {
    Tally tally;
    for (const Operation& op : operations) {
        const Tally before = tally;
        Sweep(edition, op, &tally);
        std::printf("  %-40s %4d runs, %4d broken\n", op.name, tally.runs - before.runs,
                    tally.broken - before.broken);
    }
    std::printf("%s edition: %d runs, %d of them broken\n", Name(edition), tally.runs,
                tally.broken);
}

TEST(FaultSweep, IssuingEditionSessionPinSignAndCertificate) {
    SweepAll(Edition::kIssuing, IssuingUseOperations());
}

// The issuing steps, in three tests that CTest can run side by side: every broken run of them
// is followed by a whole issuing, key-pair generation included.
std::vector<Operation> IssuingOperationsNamed(std::initializer_list<std::string> names) {
    std::vector<Operation> chosen;
    for (const Operation& op : IssuingOperations()) {
        if (std::find(names.begin(), names.end(), op.name) != names.end()) {
            chosen.push_back(op);
        }
    }
    EXPECT_EQ(chosen.size(), names.size());
    return chosen;
}

TEST(FaultSweep, IssuingEditionFormatAndPersonalise) {
    SweepAll(Edition::kIssuing,
             IssuingOperationsNamed({"FormatCard1 (prepared card)", "WriteCard1 (prepared card)"}));
}

TEST(FaultSweep, IssuingEditionPrepareBlankCard) {
    SweepAll(Edition::kIssuing, IssuingOperationsNamed({"InitCard1 (blank card)"}));
}

TEST(FaultSweep, IssuingEditionPrepareIssuedCard) {
    SweepAll(Edition::kIssuing, IssuingOperationsNamed({"InitCard1 (issued card, issuer code)"}));
}

TEST(FaultSweep, TokenEdition) {
    SweepAll(Edition::kToken, TokenOperations());
}

// Runs `op` in a child process whose reader raises SIGKILL at exchange `step`.  True when the
// child dies there; false when its run goes through untouched (and succeeds).
bool RunKilled(Edition edition, const Operation& op, int32_t mode, uint32_t step) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int failures_before = FailureCount();
        const Api& api = EditionApi(edition);
        const int32_t handle = op.session ? OpenCard(api) : 0;
        ReaderOf(edition).Arm(mode, step);
        Run run(api, handle, Templates(edition), ReaderOf(edition));
        const int32_t result = op.call(run);
        run.Settle();
        int32_t closing = handle;
        const bool closed = handle == 0 || api.ClearEnv1(&closing) == 0;
        _exit(result == op.success && closed && FailureCount() == failures_before ? 0 : 3);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        return true;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's untouched run failed (status " << status << ")";
    return false;
}

const Operation& Find(const std::vector<Operation>& operations, const std::string& name) {
    for (const Operation& op : operations) {
        if (name == op.name) {
            return op;
        }
    }
    throw std::runtime_error("no operation " + name);
}

// A process killed at any exchange of an operation that changes the card (before the card saw
// the command, or after it acted and before the answer arrived) leaves a card that the next
// process opens and uses; an issuing killed half-way can be run again to a working card.
TEST(FaultSweep, ProcessKilledAtEveryExchange) {
    const std::vector<Operation> use = IssuingUseOperations();
    const std::vector<Operation> issuing = IssuingOperations();
    const std::vector<Operation> token = TokenOperations();
    const struct {
        Edition edition;
        const Operation& op;
        int32_t mode;
    } sweeps[] = {
        {Edition::kIssuing, Find(use, "VerifyPin1"), FAULTY_KILL_AFTER},
        {Edition::kIssuing, Find(use, "UnlockPin1"), FAULTY_KILL_AFTER},
        {Edition::kIssuing, Find(use, "ChangeUsePin1"), FAULTY_KILL_BEFORE},
        {Edition::kIssuing, Find(use, "ChangeUsePin1"), FAULTY_KILL_AFTER},
        {Edition::kToken, Find(token, "ChangeUsePin1"), FAULTY_KILL_AFTER},
        {Edition::kIssuing, Find(issuing, "InitCard1 (blank card)"), FAULTY_KILL_AFTER},
        {Edition::kIssuing, Find(issuing, "WriteCard1 (prepared card)"), FAULTY_KILL_AFTER},
    };
    int kills = 0;
    for (const auto& sweep : sweeps) {
        Templates(sweep.edition);
        const int failures_before = FailureCount();
        bool killed = true;
        for (uint32_t step = 1; step <= kMostSteps && killed; ++step) {
            SCOPED_TRACE(std::string(Name(sweep.edition)) + " edition, " + sweep.op.name +
                         (sweep.mode == FAULTY_KILL_BEFORE ? ", killed before" : ", killed after") +
                         " exchange " + std::to_string(step));
            DisarmAll();
            Restore(sweep.edition, sweep.op.start);
            killed = RunKilled(sweep.edition, sweep.op, sweep.mode, step);
            kills += killed ? 1 : 0;
            ExpectCardStillServes(sweep.edition, sweep.op);
            if (FailureCount() != failures_before) {
                break;
            }
        }
    }
    std::printf("%d processes killed in the middle of an operation\n", kills);
}

// The double's control by environment, as it reaches a process of its own: killed after the
// 4th exchange (InitEnv1's reset, Reset1, the application PIN, the user PIN), the process dies
// with the user PIN verified on the card, and the card serves the next process.
TEST(FaultSweep, KilledThroughTheEnvironmentControl) {
    if (std::getenv(kChildCardDirectory) != nullptr) {
        const Api& api = Issuing();
        int32_t handle = 0;
        ASSERT_EQ(api.InitEnv1(kPort, &handle), 0);
        ASSERT_EQ(api.Reset1(handle), 0);
        api.VerifyPin1(handle, 0, kDefaultPin, 0);
        ADD_FAILURE() << "the child was not killed at the 4th exchange";
        return;
    }
    const Cards& cards = Templates(Edition::kIssuing);
    Restore(Edition::kIssuing, Template::kIssued);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    environment.push_back(std::string(kChildCardDirectory) + "=" + CardFolder());
    environment.push_back("TESSERA_FAULT_MODE=kill-after");
    environment.push_back("TESSERA_FAULT_STEP=4");
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=FaultSweep.KilledThroughTheEnvironmentControl";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    std::fflush(nullptr);
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended with status " << status;
    ExpectUsable(Issuing(), cards.public_key, cards.certificate);
}

}  // namespace
}  // namespace tessera::test::sweep
