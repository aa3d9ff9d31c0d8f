// The token edition's run-time binding: the USB-token library first, the reader library as the
// fallback, 740 when neither binds.  Each suite runs in a process whose library search path
// holds both libraries, only the reader library, or neither.
#include <gtest/gtest.h>

#include "product.h"

namespace tessera::test {
namespace {

const std::vector<uint8_t> kEightBytes{1, 2, 3, 4, 5, 6, 7, 8};

void Unbind() {
    // Closing a reader is the one way to unbind; the scripted close always succeeds.
    int32_t handle = 1;
    Product().ClearEnv1(&handle);
    ReaderLibrary().Clear();
    if (UsbTokenLibrary().Present())
        UsbTokenLibrary().Clear();
}

TEST(TokenBindingBoth, UsbTokenLibraryFirstThenFallbackWhenItsOpenFails) {
    const Api& api = Product();
    ASSERT_TRUE(UsbTokenLibrary().Present());
    Unbind();
    UsbTokenLibrary().QueueReset(0x9000, ResetData(0x70, kEightBytes));
    int32_t handle = 0;
    ASSERT_EQ(api.InitEnv1(1, &handle), 0);
    EXPECT_EQ(UsbTokenLibrary().Calls().size(), 3u);
    EXPECT_TRUE(ReaderLibrary().Calls().empty());
    ASSERT_EQ(api.ClearEnv1(&handle), 0);

    // The USB-token library loads but will not open: the reader library takes over.
    Unbind();
    UsbTokenLibrary().OpenResult(0);
    ReaderLibrary().QueueReset(0x9000, ResetData(0xE5, kEightBytes));
    ASSERT_EQ(api.InitEnv1(2, &handle), 0);
    ASSERT_EQ(UsbTokenLibrary().Calls().size(), 1u);
    EXPECT_STREQ(UsbTokenLibrary().Calls()[0].port, "COM2");
    ASSERT_EQ(ReaderLibrary().Calls().size(), 3u);
    EXPECT_STREQ(ReaderLibrary().Calls()[0].port, "COM2");

    // Bound to the reader library, later exchanges go there.
    ReaderLibrary().Clear();
    ReaderLibrary().QueueReset(0x9000, ResetData(0xE5, kEightBytes));
    EXPECT_EQ(api.Reset1(handle), 0);
    EXPECT_EQ(ReaderLibrary().Calls().size(), 1u);

    // After a successful close the next open tries the USB-token library again.
    ASSERT_EQ(api.ClearEnv1(&handle), 0);
    UsbTokenLibrary().Clear();
    ReaderLibrary().Clear();
    UsbTokenLibrary().QueueReset(0x9000, ResetData(0x70, kEightBytes));
    ASSERT_EQ(api.InitEnv1(1, &handle), 0);
    EXPECT_EQ(UsbTokenLibrary().Calls().size(), 3u);
    EXPECT_TRUE(ReaderLibrary().Calls().empty());
    Unbind();
}

TEST(TokenBindingBoth, BindingStaysAfterFailedOpenAndIdentifyUnbinds) {
    const Api& api = Product();
    Unbind();
    // Both libraries refuse to open: 2, and the reader library stays bound.
    UsbTokenLibrary().OpenResult(0);
    ReaderLibrary().OpenResult(0);
    int32_t handle = 7;
    EXPECT_EQ(api.InitEnv1(1, &handle), 2);
    EXPECT_EQ(handle, 0);

    // Identify opens (bound library first), and unbinds at the end.
    Unbind();
    UsbTokenLibrary().QueueReset(0x9000, ResetData(0x70, kEightBytes));
    EXPECT_EQ(api.IdentifyCard1(1), 200);
    // Unbound now: a card export refuses without calling anything.
    UsbTokenLibrary().Clear();
    EXPECT_EQ(api.Reset1(0x1234), 740);
    EXPECT_TRUE(UsbTokenLibrary().Calls().empty());
}

TEST(TokenBindingReaderOnly, FallsBackToTheReaderLibrary) {
    const Api& api = Product();
    ASSERT_FALSE(UsbTokenLibrary().Present());
    ASSERT_TRUE(ReaderLibrary().Present());
    Unbind();
    ReaderLibrary().QueueReset(0x9000, ResetData(0xE5, kEightBytes));
    int32_t handle = 0;
    ASSERT_EQ(api.InitEnv1(4, &handle), 0);
    ASSERT_EQ(ReaderLibrary().Calls().size(), 3u);
    EXPECT_STREQ(ReaderLibrary().Calls()[0].port, "COM4");
    ReaderLibrary().QueueReset(0x9000, ResetData(0xE5, kEightBytes));
    EXPECT_EQ(api.IdentifyCard1(1), 100);
    // The scripted reader hands identify the same number as the open handle, so identify's
    // close closed that handle in the reader library itself.
    ASSERT_EQ(api.ClearEnv1(&handle), 740) << "the handle was closed by identify";
}

TEST(TokenBindingNone, NoLibraryGives740AndCallsNothing) {
    const Api& api = Product();
    ASSERT_FALSE(ReaderLibrary().Present());
    ASSERT_FALSE(UsbTokenLibrary().Present());
    int32_t handle = 5;
    EXPECT_EQ(api.InitEnv1(1, &handle), 740);
    EXPECT_EQ(handle, 5) << "nothing was opened, so nothing is stored";
    EXPECT_EQ(api.Init1(1, &handle), 740);
    EXPECT_EQ(api.IdentifyCard1(1), 740);
    EXPECT_EQ(api.ClearEnv1(&handle), 740);
    EXPECT_EQ(api.Reset1(handle), 740);
    int32_t zero = 0;
    EXPECT_EQ(api.ClearEnv1(&zero), 9);
    EXPECT_EQ(api.Reset1(0), 9);
    if (api.VerifyPin1 != nullptr) {
        EXPECT_EQ(api.VerifyPin1(handle, 0, kPin, 0), 740);
    }
}

}  // namespace
}  // namespace tessera::test
