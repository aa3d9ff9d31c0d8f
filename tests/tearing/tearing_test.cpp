// The tearing sweep (tear_support.h) of issuing, re-issuing, the PIN change and signing, with the
// card in the operation's own process (TearingInProcess) and served through pcscd by
// `tessera-card serve` (TearingPcsc, which needs the PC/SC fixture of tests/pcsc).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pcsc_env.h"
#include "tear_support.h"

namespace tessera::tearing {
namespace {

// TESSERA_TEAR_STRIDE=k tears only every k-th command and save of issuing (the first, the last
// and the run past it always); PIN change and signing are always swept at every point.
int IssuingStride(int fallback) {
    const char* text = std::getenv("TESSERA_TEAR_STRIDE");
    const int stride = text != nullptr ? std::atoi(text) : fallback;
    return stride > 0 ? stride : fallback;
}

// TESSERA_TEAR_PART=k/n makes the k-th (1-based) of n sweeps that share the operation's points
// between them; without it one sweep makes them all.
void ChoosePart(SweepOptions& options) {
    const char* text = std::getenv("TESSERA_TEAR_PART");
    if (text == nullptr) {
        return;
    }
    int part = 0;
    int parts = 0;
    char rest = 0;
    if (std::sscanf(text, "%d/%d%c", &part, &parts, &rest) != 2 || parts < 1 || part < 1 ||
        part > parts) {
        ADD_FAILURE() << "TESSERA_TEAR_PART is not k/n with 1 <= k <= n: " << text;
        return;
    }
    options.shards = parts;
    options.shard = part - 1;
}

struct Case {
    const char* name;
    Operation operation;
    int stride;
};

// In the application's process every point of every operation is torn.
const Case kInProcess[] = {
    {"IssueBlankCard", Operation::kIssue, IssuingStride(1)},
    {"ReissueIssuedCard", Operation::kReissue, IssuingStride(1)},
    {"ChangePin", Operation::kChangePin, 1},
    {"Sign", Operation::kSign, 1},
};

// Through pcscd each kill costs about two seconds (pcscd must see the card go and come back
// twice), so issuing is torn at every third command and save: odd and even steps alike, over
// both issuing calls.  Re-issuing runs the same card code as in the application's process.
const Case kThroughPcsc[] = {
    {"IssueBlankCard", Operation::kIssue, IssuingStride(3)},
    {"ChangePin", Operation::kChangePin, 1},
    {"Sign", Operation::kSign, 1},
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& c) {
    return c.param.name;
}

class TearingInProcess : public ::testing::TestWithParam<Case> {};

TEST_P(TearingInProcess, EveryCommandAndSave) {
    const auto setting = InProcess();
    SweepOptions options;
    options.operation = GetParam().operation;
    options.stride = GetParam().stride;
    ChoosePart(options);
    const SweepSummary summary = Sweep(*setting, options);
    EXPECT_GT(summary.commands, 0);
    if (GetParam().operation != Operation::kSign) {
        EXPECT_GT(summary.saves, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, TearingInProcess, ::testing::ValuesIn(kInProcess), CaseName);

class TearingPcsc : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override { TESSERA_REQUIRE_PCSC(); }
};

TEST_P(TearingPcsc, EveryCommandAndSave) {
    const auto setting = ServedThroughPcsc();
    SweepOptions options;
    options.operation = GetParam().operation;
    options.stride = GetParam().stride;
    ChoosePart(options);
    const SweepSummary summary = Sweep(*setting, options);
    EXPECT_GT(summary.commands, 0);
    if (GetParam().operation != Operation::kSign) {
        EXPECT_GT(summary.saves, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, TearingPcsc, ::testing::ValuesIn(kThroughPcsc), CaseName);

}  // namespace
}  // namespace tessera::tearing
