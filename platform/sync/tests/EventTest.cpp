/*
 * Checks the event functions as a caller sees them, through return codes, the last error and the
 * signal state. Named cases reach one event through several handles, and the handles still in
 * scope decide how long the name exists. Cases that let a wait run out install a ScopedTestClock
 * first, so the limit passes on the replaceable clock. The case with a setter thread waits without
 * limit instead.
 */
#include "platform/sync/Event.h"

#include "platform/core/Clock.h"
#include "platform/core/Win32Error.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

// Names are process-wide; every test uses its own.
std::string UniqueName(const char* base) {
    // The running test's name keeps two tests in one process from opening each other's event.
    // current_test_info() is null outside a running test, so call this only from a test body.
    return std::string(base) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(NamedEvent, SecondCreateOpensTheSameEventAndReportsThatItExisted) {
    const std::string name = UniqueName("CancelTransferEvent");
    auto first = platform::CreateEvent(true, false, name);
    ASSERT_TRUE(first);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorSuccess);

    auto second = platform::CreateEvent(false, true, name); // reset mode and state of the first are kept
    // Creation succeeds and still sets an error code, so the code has to be read right after the
    // call, before another call can replace it.
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(second->IsManualReset());
    EXPECT_FALSE(second->IsSignalled());

    EXPECT_TRUE(platform::SetEvent(second));
    // Set through one handle and waited on through another found by name, which shows that both
    // lead to the same event.
    EXPECT_EQ(platform::WaitForSingleObject(platform::OpenEvent(name), 0), platform::kWaitObject0);
}

TEST(NamedEvent, NameIsFreedWithTheLastHandle) {
    const std::string name = UniqueName("PauseTransferEvent");
    EXPECT_EQ(platform::OpenEvent(name), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    {
        // The handle lives only in this block, and the one from OpenEvent dies with its statement,
        // so leaving the block drops the last handle.
        auto event = platform::CreateEvent(true, true, name);
        EXPECT_NE(platform::OpenEvent(name), nullptr);
    }
    EXPECT_EQ(platform::OpenEvent(name), nullptr);
    // The earlier event of this name was signalled and this one is created unsignalled, so a
    // survivor would show in both the last error and the state.
    auto fresh = platform::CreateEvent(true, false, name);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorSuccess);
    EXPECT_FALSE(fresh->IsSignalled());
}

TEST(EventWait, ManualResetStaysSignalledAutoResetIsConsumedOnce) {
    platform::ScopedTestClock clock;
    auto manual = platform::CreateEvent(true, false);
    auto automatic = platform::CreateEvent(false, false);
    platform::SetEvent(manual);
    platform::SetEvent(automatic);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(platform::WaitForSingleObject(manual, 0), platform::kWaitObject0);
    EXPECT_EQ(platform::WaitForSingleObject(automatic, 0), platform::kWaitObject0);
    // The wait before took the only signal, so this one runs through its whole 1000 ms on the test
    // clock.
    EXPECT_EQ(platform::WaitForSingleObject(automatic, 1000), platform::kWaitTimeout);

    platform::ResetEvent(manual);
    EXPECT_EQ(platform::WaitForSingleObject(manual, 0), platform::kWaitTimeout);
}

TEST(EventWait, TimeOutRunsOnTheReplaceableClock) {
    platform::ScopedTestClock clock;
    auto event = platform::CreateEvent(true, false);
    const int64_t start = platform::GetClock().MonotonicMs();
    EXPECT_EQ(platform::WaitForSingleObject(event, 600'000), platform::kWaitTimeout); // ten minutes, at once
    EXPECT_GE(platform::GetClock().MonotonicMs() - start, 600'000);
}

TEST(EventWait, SetFromAnotherThreadWakesAnUnlimitedWait) {
    auto event = platform::CreateEvent(false, false);
    // The set may come before or after the wait begins. Both orders must end in kWaitObject0,
    // because an unconsumed signal stays until a wait takes it.
    std::jthread setter([&] { platform::SetEvent(event); });
    EXPECT_EQ(platform::WaitForSingleObject(event, platform::kInfinite), platform::kWaitObject0);
    setter.join();
    EXPECT_FALSE(event->IsSignalled()); // the wait consumed the auto-reset signal
}

TEST(EventWait, WaitForAnyGivesTheFirstSignalledWaitForAllNeedsEvery) {
    platform::ScopedTestClock clock;
    std::vector<platform::EventHandle> events{platform::CreateEvent(true, false),
                                              platform::CreateEvent(false, false),
                                              platform::CreateEvent(false, false)};
    platform::SetEvent(events[2]);
    // Only the event at index 2 is signalled, hence kWaitObject0 + 2. The wait also consumes that
    // auto-reset signal, which is why the same call times out next.
    EXPECT_EQ(platform::WaitForMultipleObjects(events, false, 0), platform::kWaitObject0 + 2);
    EXPECT_EQ(platform::WaitForMultipleObjects(events, false, 50), platform::kWaitTimeout);

    platform::SetEvent(events[0]);
    platform::SetEvent(events[1]);
    // Events 0 and 1 are set but the signal of event 2 is gone, so waiting for all fails. The
    // failed wait must leave the signal of event 1 alone, or the wait after the next SetEvent
    // would time out as well.
    EXPECT_EQ(platform::WaitForMultipleObjects(events, true, 50), platform::kWaitTimeout);
    platform::SetEvent(events[2]);
    EXPECT_EQ(platform::WaitForMultipleObjects(events, true, 50), platform::kWaitObject0);
    EXPECT_TRUE(events[0]->IsSignalled());  // manual reset: kept
    EXPECT_FALSE(events[1]->IsSignalled()); // auto reset: consumed
}

TEST(EventWait, NullHandleFails) {
    EXPECT_EQ(platform::WaitForSingleObject(nullptr, 0), platform::kWaitFailed);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
    EXPECT_FALSE(platform::SetEvent(nullptr));
    EXPECT_FALSE(platform::ResetEvent(nullptr));
}

} // namespace
