// Time per APDU and per signature: the in-process virtual card against the same card served
// through pcscd and vpcd, measured in one run.  Prints a table; asserts only that every call
// succeeded.  TESSERA_BENCH_APDUS and TESSERA_BENCH_SIGNATURES set the rounds (500 and 100).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "fixtures.h"
#include "pcsc_env.h"
#include "product.h"
#include "tessera/card/card_file.h"

namespace tessera::pcsc_test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads a positive round count from the environment. Unset, zero, negative or non-numeric text all
// give the fallback, since atoi yields 0 for text such as "abc" and any value not above 0 is
// replaced.
int Rounds(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// Milliseconds per call; fails the test at the first call that does not succeed.
double MillisecondsPerCall(int rounds, const std::function<bool()>& call) {
    // The first call is made before the clock starts, so its cost stays out of the average. A 0
    // returned on failure also fails the EXPECT_GT checks at the end for the APDU rows.
    if (!call()) {  // warm-up, and a check
        ADD_FAILURE() << "the first call failed";
        return 0;
    }
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (!call()) {
            ADD_FAILURE() << "call " << i << " failed";
            return 0;
        }
    }
    // Total time divided by the rounds: 500 calls taking 250 ms give 0.5 ms per call.
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

TEST(PcscBench, ApduAndSignatureInProcessAndThroughPcscd) {
    TESSERA_REQUIRE_PCSC();
    const int apdus = Rounds("TESSERA_BENCH_APDUS", 500);
    const int signatures = Rounds("TESSERA_BENCH_SIGNATURES", 100);
    const std::string dir = TempDir("bench");
    // Two files of the same issued image: the in-process reader finds COM1.card through
    // TESSERA_CARD_DIR, and served.card goes into vpcd reader 0 for pcscd, so both columns sign
    // with the same card.
    card::SaveCardFile(dir + "/COM1.card", card::test::IssuedImage());
    card::SaveCardFile(dir + "/served.card", card::test::IssuedImage());
    ::setenv("TESSERA_CARD_DIR", dir.c_str(), 1);
    ServedCard served(dir + "/served.card", 0);
    ASSERT_TRUE(WaitForCard(0, true)) << served.log();

    const test::Api api = test::LoadEdition(BuildDir() + "/issuing/libTessera_Dozadu1.so");
    const ReaderLibrary& reader = Tessera();
    const Bytes challenge = Hex("0084000008");
    const Bytes digest = Hex("A94A8FE5CCB19BA61C4C0873D391E987982FBBD3");
    struct Row {
        double apdu = 0;
        double signature = 0;
    };
    // One column of the table: TESSERA_READER picks the backend before the reader library and the
    // product open COM1. The APDU rounds then run on a raw reader handle and the signature rounds
    // on a product session.
    auto measure = [&](const char* setting) {
        ::setenv("TESSERA_READER", setting, 1);
        Row row;
        const int32_t handle = reader.open("COM1");
        EXPECT_NE(handle, 0) << setting;
        row.apdu =
            MillisecondsPerCall(apdus, [&] { return reader.Send(handle, challenge).sw == 0x9000; });
        reader.close(handle);

        int32_t session = 0;
        EXPECT_EQ(api.InitEnv1(1, &session), 0) << setting;
        EXPECT_EQ(api.Reset1(session), 0) << setting;
        // A signature counts only when the export returns 0 and fills all 128 bytes of the buffer.
        row.signature = MillisecondsPerCall(signatures, [&] {
            uint8_t signature[128];
            uint32_t length = 128;
            return api.SignDigest1(session, 0, digest.data(), 20, signature, &length,
                                   card::test::kUserPin.data()) == 0 &&
                   length == 128;
        });
        api.ClearEnv1(&session);
        return row;
    };
    // The virtual column is measured first; the served card stays in reader 0 for the whole test.
    const Row local = measure("virtual");
    const Row pcsc = measure("pcsc");
    std::printf("\n%-46s %12s %12s\n", "", "in-process", "pcscd+vpcd");
    std::printf("%-46s %9.3f ms %9.3f ms\n", "APDU (GET CHALLENGE, 8 bytes), reader library",
                local.apdu, pcsc.apdu);
    std::printf("%-46s %9.3f ms %9.3f ms\n", "signature (Tessera_Double_SignDigest1)",
                local.signature, pcsc.signature);
    std::printf("(%d APDUs and %d signatures each)\n\n", apdus, signatures);
    EXPECT_GT(pcsc.apdu, 0);
    EXPECT_GT(local.apdu, 0);
}

}  // namespace
}  // namespace tessera::pcsc_test
