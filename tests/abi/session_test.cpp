// Opening, resetting, identifying and closing the reader, in both editions, against the
// scripted reader.
#include <gtest/gtest.h>

#include "product.h"

namespace tessera::test {
namespace {

// The same eight-byte block goes into every reset answer built in this file.
const std::vector<uint8_t> kBlock{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

class Session : public ::testing::Test {
  protected:
    // ClearEnv1 with a nonzero handle unbinds whatever an earlier test left bound; the scripts are
    // cleared before it, so that leftovers do not steer that close, and after it, so that its
    // calls are not counted in the test.
    void SetUp() override {
        api_ = &Product();
        // Start every test unbound and with clean scripts.
        int32_t handle = 1;
        ReaderLibrary().Clear();
        // Only some editions have the USB token library, so each use is guarded by Present().
        if (UsbTokenLibrary().Present())
            UsbTokenLibrary().Clear();
        api_->ClearEnv1(&handle);
        ReaderLibrary().Clear();
        if (UsbTokenLibrary().Present())
            UsbTokenLibrary().Clear();
    }
    // Opening must fail on every library the edition may fall back to.
    static void OpenResultEverywhere(int32_t handle) {
        ReaderLibrary().OpenResult(handle);
        if (UsbTokenLibrary().Present())
            UsbTokenLibrary().OpenResult(handle);
    }
    // Set in SetUp, since Product() is read there on each test.
    const Api* api_ = nullptr;
    const Scripted& reader_ = Reader();
};

TEST_F(Session, PortIsClampedToCom1ThroughCom4) {
    // Ports 0 and 1 both open COM1, and 5 and 4294967295 both open COM4; the scripted open hands
    // back 0x1234 as the handle.
    const struct {
        uint32_t port;
        const char* name;
    } cases[] = {{0, "COM1"}, {1, "COM1"}, {2, "COM2"},
                 {4, "COM4"}, {5, "COM4"}, {4294967295u, "COM4"}};
    for (const auto& c : cases) {
        reader_.Clear();
        reader_.QueueReset(0x9000, ResetData(0xE5, kBlock));
        int32_t handle = 0;
        EXPECT_EQ(api_->InitEnv1(c.port, &handle), 0) << c.port;
        EXPECT_EQ(handle, 0x1234);
        const auto calls = reader_.Calls();
        // Open, reader reset and card reset must be the first three calls, in that order.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[0].kind, SCRIPTED_CT_OPEN);
        EXPECT_STREQ(calls[0].port, c.name) << c.port;
        EXPECT_EQ(calls[1].kind, SCRIPTED_CT_RESET);
        EXPECT_EQ(calls[2].kind, SCRIPTED_ICC_RESET);
        EXPECT_EQ(api_->ClearEnv1(&handle), 0);
    }
}

TEST_F(Session, InitEnvResults) {
    struct Case {
        const char* what;
        int32_t open;
        int32_t reader_reset;
        uint32_t card_reset;
        int32_t expected;
        size_t calls;  // calls reaching the reader library
    };
    // A failed open gives 2 after one call, a failed reader reset gives 5 and skips the card
    // reset, and a card reset gives 1 on 0x6200 and 5 on 0x6A82.
    const Case cases[] = {
        {"success", 0x1234, 0x9000, 0x9000, 0, 3},
        {"open fails", 0, 0x9000, 0x9000, 2, 1},
        {"reader reset fails", 0x1234, 0x6F00, 0x9000, 5, 2},
        {"card reset warns", 0x1234, 0x9000, 0x6200, 1, 3},
        {"card reset fails", 0x1234, 0x9000, 0x6A82, 5, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader_.Clear();
        OpenResultEverywhere(c.open);
        reader_.ReaderResetResult(c.reader_reset);
        reader_.QueueReset(c.card_reset, ResetData(0xE5, kBlock));
        int32_t handle = -1;
        EXPECT_EQ(api_->InitEnv1(3, &handle), c.expected);
        EXPECT_EQ(handle, c.open) << "the handle is stored whatever follows";
        EXPECT_EQ(reader_.Calls().size(), c.calls);
        // Init1 is the same export under a second name.
        reader_.Clear();
        OpenResultEverywhere(c.open);
        reader_.ReaderResetResult(c.reader_reset);
        reader_.QueueReset(c.card_reset, ResetData(0xE5, kBlock));
        int32_t again = -1;
        EXPECT_EQ(api_->Init1(3, &again), c.expected);
        // Unbind, so that the next case starts from the first library again.
        int32_t any = 1;
        api_->ClearEnv1(&any);
    }
}

TEST_F(Session, ClearEnvResults) {
    int32_t zero = 0;
    EXPECT_EQ(api_->ClearEnv1(&zero), 9);
    EXPECT_TRUE(reader_.Calls().empty()) << "a zero handle calls nothing";

    reader_.QueueReset(0x9000, ResetData(0xE5, kBlock));
    int32_t handle = 0;
    ASSERT_EQ(api_->InitEnv1(1, &handle), 0);
    reader_.Clear();
    // A close result of -1 makes ClearEnv1 return 40 and keep the binding, so the next ClearEnv1
    // closes the same handle again.
    reader_.CloseResult(-1);
    EXPECT_EQ(api_->ClearEnv1(&handle), 40);
    EXPECT_EQ(handle, 0x1234) << "the caller's variable is read, not cleared";
    reader_.CloseResult(0);
    EXPECT_EQ(api_->ClearEnv1(&handle), 0) << "still bound after a failed close";
    const auto calls = reader_.Calls();
    // Both closes are recorded, and the second one targets handle 0x1234.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, SCRIPTED_CT_CLOSE);
    EXPECT_EQ(calls[1].handle, 0x1234);
}

TEST_F(Session, ResetResultsAndCardBlock) {
    reader_.QueueReset(0x9000, ResetData(0xE5, kBlock));
    int32_t handle = 0;
    ASSERT_EQ(api_->InitEnv1(1, &handle), 0);
    EXPECT_EQ(api_->Reset1(0), 9);

    struct Case {
        uint32_t status;
        std::vector<uint8_t> data;
        int32_t expected;
    };
    // With kind byte 0x61, byte 4 of the reset data decides the result: 1 to 4 give 600 + 10n, so
    // 3 gives 630, and 5 gives 0.
    std::vector<uint8_t> state3 = ResetData(0x61, kBlock);
    state3[4] = 3;
    std::vector<uint8_t> state5 = ResetData(0x61, kBlock);
    state5[4] = 5;
    // Statuses other than 0x9000 and 0x6200 come back as the status word itself, so 0x6983 shows
    // as 27011 and 0x6A82 is compared as written.
    const Case cases[] = {
        {0x9000, ResetData(0xE5, kBlock), 0},
        {0x6200, ResetData(0xE5, kBlock), 1},
        {0x6983, ResetData(0xE5, kBlock), 27011},
        {0x6A82, ResetData(0xE5, kBlock), 0x6A82},
        {0x9000, state3, 630},
        {0x9000, state5, 0},
    };
    for (const Case& c : cases) {
        reader_.QueueReset(c.status, c.data);
        EXPECT_EQ(api_->Reset1(handle), c.expected) << ToHex(c.data);
    }
    // Byte 4 values 1 to 4 give 610, 620, 630 and 640.
    for (int n = 1; n <= 4; ++n) {
        std::vector<uint8_t> data = ResetData(0x61, kBlock);
        data[4] = static_cast<uint8_t>(n);
        reader_.QueueReset(0x9000, data);
        EXPECT_EQ(api_->Reset1(handle), 600 + 10 * n);
    }
    EXPECT_EQ(api_->ClearEnv1(&handle), 0);
}

TEST_F(Session, IdentifyCardKinds) {
    struct Case {
        uint8_t kind_byte;
        uint8_t byte4;
        int32_t expected;
    };
    // Kind bytes 0xE5, 0xE0 and 0xEF give 100 whatever byte 4 holds, 0x70 gives 200 and 0x71 gives
    // 10; with 0x61, a byte 4 of 2 gives 620, as in Reset1, while 0 or 5 give 10.
    const Case cases[] = {{0xE5, 0, 100}, {0xE0, 0, 100}, {0xEF, 9, 100}, {0x70, 0, 200},
                          {0x71, 0, 10},  {0x61, 0, 10},  {0x61, 5, 10},  {0x61, 2, 620}};
    for (const Case& c : cases) {
        reader_.Clear();
        std::vector<uint8_t> data = ResetData(c.kind_byte, kBlock);
        data[4] = c.byte4;
        reader_.QueueReset(0x9000, data);
        EXPECT_EQ(api_->IdentifyCard1(2), c.expected) << std::hex << int(c.kind_byte);
        const auto calls = reader_.Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().kind, SCRIPTED_CT_CLOSE) << "the reader is closed in every case";
        // The argument 2 opens COM2, the same port numbering that InitEnv1 uses.
        EXPECT_STREQ(calls.front().port, "COM2");
    }
}

TEST_F(Session, IdentifyCardFailures) {
    struct Case {
        const char* what;
        int32_t open;
        int32_t reader_reset;
        uint32_t card_reset;
        int32_t close;
        int32_t expected;
    };
    // A failing close overrides the outcome with 40; otherwise open, reader-reset and card-reset
    // failures give 2, 5, 1 and 5, as they do for InitEnv1.
    const Case cases[] = {
        {"open fails", 0, 0x9000, 0x9000, 0, 2},
        {"reader reset fails", 0x55, 0x6F00, 0x9000, 0, 5},
        {"reader reset fails, close fails", 0x55, 0x6F00, 0x9000, 1, 40},
        {"card reset warns", 0x55, 0x9000, 0x6200, 0, 1},
        // A failed card reset is a failure, never success (0).
        {"card reset fails", 0x55, 0x9000, 0x6A82, 0, 5},
        {"card reset fails, close fails", 0x55, 0x9000, 0x6A82, 1, 40},
        {"success, close fails", 0x55, 0x9000, 0x9000, 1, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader_.Clear();
        OpenResultEverywhere(c.open);
        reader_.ReaderResetResult(c.reader_reset);
        reader_.CloseResult(c.close);
        reader_.QueueReset(c.card_reset, ResetData(0xE5, kBlock));
        EXPECT_EQ(api_->IdentifyCard1(1), c.expected);
        // Clean up a binding a failed close may have left.
        reader_.CloseResult(0);
        // ClearEnv1 gets a nonzero handle so that it passes the zero-handle check, and its result
        // is ignored.
        OpenResultEverywhere(0x1234);
        int32_t handle = 0x55;
        api_->ClearEnv1(&handle);
    }
}

}  // namespace
}  // namespace tessera::test
