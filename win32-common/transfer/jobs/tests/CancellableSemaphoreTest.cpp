// The cancellable semaphore: an acquisition past its permits waits for one given back, a stop ends
// the wait without one, and a free permit is had whatever the stop says.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "tools/testsupport/TestSupport.h"
#include "transfer/jobs/CancellableSemaphore.h"

namespace {

using testsupport::WaitUntil;

// Runs its step when it goes out of scope: a waiting thread's way out, on every path of a test.
class OnExit {
public:
    explicit OnExit(std::function<void()> step) : m_step(std::move(step)) {}
    ~OnExit() { m_step(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    std::function<void()> m_step;
};

TEST(CancellableSemaphore, AnAcquisitionPastThePermitsWaitsForOneGivenBack) {
    CancellableSemaphore semaphore(2);
    std::vector<CancellableSemaphore::Permit> permits;
    permits.push_back(semaphore.Acquire([] { return false; }));
    // A free permit is had even by a waiter that is stopped already.
    permits.push_back(semaphore.Acquire([] { return true; }));
    ASSERT_TRUE(permits[0] && permits[1]);
    CancellableSemaphore::Permit third;
    {
        std::jthread waiter([&] { third = semaphore.Acquire([] { return false; }); });
        const OnExit giveBack([&] { permits[0].Release(); });
        ASSERT_TRUE(WaitUntil([&] { return semaphore.Waiting() == 1; }));
        EXPECT_EQ(semaphore.Held(), 2);
    }
    EXPECT_TRUE(third);
    EXPECT_EQ(semaphore.Held(), 2);
    permits.clear();
    third.Release();
    EXPECT_EQ(semaphore.Held(), 0);
}

TEST(CancellableSemaphore, AStopEndsTheWaitWithoutAPermit) {
    CancellableSemaphore semaphore(1);
    CancellableSemaphore::Permit held = semaphore.Acquire([] { return false; });
    ASSERT_TRUE(held);
    std::atomic<bool> stopped{false};
    std::optional<bool> had;
    {
        std::jthread waiter(
            [&] { had = static_cast<bool>(semaphore.Acquire([&] { return stopped.load(); })); });
        const OnExit stop([&] { stopped = true; });
        ASSERT_TRUE(WaitUntil([&] { return semaphore.Waiting() == 1; }));
    }
    ASSERT_TRUE(had.has_value());
    EXPECT_FALSE(*had);
    EXPECT_EQ(semaphore.Held(), 1);
    EXPECT_EQ(semaphore.Waiting(), 0);
}

} // namespace
