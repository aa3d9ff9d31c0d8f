// PIN verification and unlock, and the application-PIN guard, against the scripted reader.
#include <gtest/gtest.h>

#include "product.h"

namespace tessera::test {
namespace {

// The application-PIN verify that opens every PIN path in this file, sent before any user-PIN or
// unlock command.
const Bytes kAppPinVerify = Hex("0020008A08 3539313733303436");  // "59173046"
const uint8_t kUnlock[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
const uint8_t kNewPin[8] = {'8', '7', '6', '5', '4', '3', '2', '1'};

// Each test opens a session in SetUp, then drives the product's Api against the shared scripted
// reader, queuing one status per expected command.
class Pin : public ::testing::Test {
  protected:
    void SetUp() override { handle_ = OpenSession(); }
    const Api& api_ = Product();
    const Scripted& reader_ = Reader();
    int32_t handle_ = 0;
};

TEST_F(Pin, ApplicationPinIsTheVerifyItsFieldsDescribe) {
    reader_.Answer(0x9000);
    EXPECT_EQ(api_.LocalVerify1(handle_), 0);
    const auto commands = reader_.Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(ToHex(commands[0]), ToHex(kAppPinVerify));
    // The call must also give the reader exactly 200 bytes of response room.
    EXPECT_EQ(reader_.Calls()[0].response_room, 200u);
}

TEST_F(Pin, ApplicationPinOutcomes) {
    // Only 0x9000 gives 0 and only 0x6200 gives 1; the three other statuses all give 2.
    const struct {
        uint32_t sw;
        int32_t expected;
    } cases[] = {{0x9000, 0}, {0x6200, 1}, {0x6A88, 2}, {0x63C2, 2}, {0x6983, 2}};
    for (const auto& c : cases) {
        reader_.Clear();
        reader_.Answer(c.sw);
        EXPECT_EQ(api_.LocalVerify1(handle_), c.expected) << std::hex << c.sw;
    }
}

TEST_F(Pin, VerifyPinSendsTheUserPinAfterTheApplicationPin) {
    reader_.Answer(0x9000);
    reader_.Answer(0x9000);
    // The next test passes 0 in the second and fourth arguments and gets the same commands and
    // result.
    EXPECT_EQ(api_.VerifyPin1(handle_, 0xDEADBEEF, kPin, 0xFFFFFFFF), 0);
    const auto commands = reader_.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(ToHex(commands[0]), ToHex(kAppPinVerify));
    EXPECT_EQ(ToHex(commands[1]), "0020008208" + ToHex(kPin, 8));
}

TEST_F(Pin, VerifyAndUnlockResults) {
    struct Case {
        uint32_t app;
        uint32_t user;
        int32_t verify;
        int32_t unlock;
        size_t commands;
    };
    // With the application PIN passed, user status 0x63C2 or 0x6A88 gives 3 and 0x6983 gives 9
    // from VerifyPin1, but UnlockPin1 returns 120 for each of them; application-PIN results 1 and
    // 2 come back from both calls after a single command.
    const Case cases[] = {
        {0x9000, 0x9000, 0, 0, 2},   {0x9000, 0x63C2, 3, 120, 2}, {0x9000, 0x6983, 9, 120, 2},
        {0x9000, 0x6A88, 3, 120, 2}, {0x6200, 0x9000, 1, 1, 1},   {0x6A88, 0x9000, 2, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.app << " " << c.user);
        reader_.Clear();
        // Both statuses are queued even when only the first is used; the command count shows
        // whether the second command was sent.
        reader_.Answer(c.app);
        reader_.Answer(c.user);
        EXPECT_EQ(api_.VerifyPin1(handle_, 0, kPin, 0), c.verify);
        EXPECT_EQ(reader_.Commands().size(), c.commands) << "no own command after a refusal";

        reader_.Clear();
        reader_.Answer(c.app);
        reader_.Answer(c.user);
        EXPECT_EQ(api_.UnlockPin1(handle_, kUnlock, kNewPin), c.unlock);
        const auto commands = reader_.Commands();
        ASSERT_EQ(commands.size(), c.commands);
        if (c.commands == 2) {
            // Unlock sends the 8-byte unlock code and then the 8-byte new PIN, 16 data bytes
            // behind the fixed prefix.
            EXPECT_EQ(ToHex(commands[1]), "802C828310" + ToHex(kUnlock, 8) + ToHex(kNewPin, 8));
        }
    }
}

}  // namespace
}  // namespace tessera::test
