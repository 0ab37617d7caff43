#include "DovrelBase/cpp/RateWindow.h"

#include "platform/core/Clock.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(RateWindowTest, AShortTransferIsMeasuredWholeALongOneOverTheLastSecond) {
    platform::ScopedTestClock time;
    RateWindow rate;
    rate.Start();
    EXPECT_EQ(rate.BytesPerSecond(), 0.0); // nothing measured yet
    time.clock().Advance(milliseconds(250));
    rate.Record(500000);
    EXPECT_DOUBLE_EQ(rate.BytesPerSecond(), 2000000.0); // the whole quarter second
    time.clock().Advance(milliseconds(250));
    rate.Record(600000);
    EXPECT_DOUBLE_EQ(rate.BytesPerSecond(), 1200000.0); // still the whole transfer
    // A burst into a buffer followed by a stall: the rate falls with the stall instead of keeping
    // the burst's speed.
    for (int i = 0; i < 4; ++i) {
        time.clock().Advance(milliseconds(500));
        rate.Record(600000);
    }
    EXPECT_EQ(rate.BytesPerSecond(), 0.0);
    time.clock().Advance(milliseconds(500));
    rate.Record(1100000);
    // Base: the newest reading at least a second old (1 s ago, 600000 bytes).
    EXPECT_DOUBLE_EQ(rate.BytesPerSecond(), 500000.0);
    EXPECT_EQ(rate.ElapsedMs(), 3000);
    EXPECT_NEAR(rate.AverageBytesPerSecond(1100000), 1100000.0 / 3.0, 0.001);
}

TEST(RateWindowTest, TheFirstReadingStartsTheMeasuringWithWhatItCounts) {
    platform::ScopedTestClock time;
    RateWindow rate;
    EXPECT_FALSE(rate.IsStarted());
    EXPECT_EQ(rate.AverageBytesPerSecond(100), 0.0);
    rate.Record(4096); // counted before the measuring began: not part of any rate
    EXPECT_TRUE(rate.IsStarted());
    time.clock().Advance(milliseconds(2000));
    rate.Record(4096 + 2048);
    EXPECT_DOUBLE_EQ(rate.BytesPerSecond(), 1024.0);
    EXPECT_DOUBLE_EQ(rate.AverageBytesPerSecond(4096 + 2048), 1024.0);
}

} // namespace
