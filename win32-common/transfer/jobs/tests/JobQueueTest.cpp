#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/Clock.h"
#include "tools/testsupport/TestSupport.h"
#include "transfer/jobs/CJobExecuter.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/tests/JobTestSupport.h"

namespace {

// The observer's 250 ms cycle and 2500 ms back-off run on a test clock, so they cost no real time.
// The clock is declared first: it must outlive every queue of the test.
class JobQueueTest : public ::testing::Test {
protected:
    platform::ScopedTestClock m_clock;
};

TEST_F(JobQueueTest, NewQueueHasOneExecuterAllowedAndNoneActive) {
    CMThreadedJobQ queue("Fresh");
    EXPECT_EQ(queue.MaxNoOfExecuter, 1);
    EXPECT_EQ(queue.ExecuterCount, 0);
    EXPECT_EQ(queue.TotalJobs, 0);
    EXPECT_EQ(queue.GetActiveJobCount(), 0);
    EXPECT_EQ(queue.GetWaitingJobCount(), 0);
    EXPECT_TRUE(queue.IsIdle());
    EXPECT_EQ(queue.GetQueueName(), "Fresh");
}

TEST_F(JobQueueTest, HandsOutByPriorityAndInOrderOfArrivalWithinAPriority) {
    const struct {
        std::vector<int> priorities; // in the order added
        std::vector<int> expected;   // indexes in the order run
    } cases[] = {
        {{5, 5, 5, 5}, {0, 1, 2, 3}},
        {{5, 5, 9, 5}, {2, 0, 1, 3}},
        {{1, 3, 2, 3, 1}, {1, 3, 2, 0, 4}},
        {{5, 6, 6, 7, 5}, {3, 1, 2, 0, 4}},
    };
    for (const auto& c : cases) {
        std::mutex mutex;
        std::vector<int> order;
        {
            CMThreadedJobQ queue("Order");
            queue.DispatchPaused = 1;
            for (size_t i = 0; i < c.priorities.size(); ++i) {
                auto* job = new FunctionJob([&, i] {
                    std::lock_guard guard(mutex);
                    order.push_back(static_cast<int>(i));
                });
                job->Priority = c.priorities[i];
                queue.AddJobAndLog(job, "JobQueueTest");
            }
            EXPECT_EQ(queue.TotalJobs, static_cast<int>(c.priorities.size()));
            queue.resume();
            ASSERT_TRUE(Eventually([&] {
                std::lock_guard guard(mutex);
                return order.size() == c.priorities.size();
            }));
        }
        EXPECT_EQ(order, c.expected);
    }
}

TEST_F(JobQueueTest, ExecuterLimitAcceptsOneToTen) {
    const struct {
        int requested;
        int expected; // starting from 1
    } cases[] = {{10, 10}, {11, 1}, {2, 2}, {1, 1}, {0, 1}, {-1, 1}, {1000, 1}};
    for (const auto& c : cases) {
        CMThreadedJobQ queue("Limits");
        queue.SetMaxNoOfExecuter(c.requested, "JobQueueTest");
        EXPECT_EQ(queue.MaxNoOfExecuter, c.expected) << c.requested;
    }
    CMThreadedJobQ queue("Limits");
    queue.SetMaxNoOfExecuter(10, "first");
    queue.SetMaxNoOfExecuter(11, "second");
    EXPECT_EQ(queue.MaxNoOfExecuter, 10);
}

TEST_F(JobQueueTest, RefusedZeroLimitKeepsTheQueueWorking) {
    std::atomic<int> ran{0};
    CMThreadedJobQ queue("Zero");
    queue.SetMaxNoOfExecuter(0, "JobQueueTest");
    for (int i = 0; i < 3; ++i)
        queue.AddJob(new FunctionJob([&] { ++ran; }));
    EXPECT_TRUE(Eventually([&] { return ran == 3; }));
}

TEST_F(JobQueueTest, NeverRunsMoreJobsAtOnceThanTheLimit) {
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    std::atomic<int> done{0};
    CMThreadedJobQ queue("Pool");
    queue.SetMaxNoOfExecuter(2, "JobQueueTest");
    for (int i = 0; i < 5; ++i) {
        queue.AddJob(new FunctionJob([&] {
            const int now = ++running;
            int seen = mostRunning;
            while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
            }
            gate.Wait();
            --running;
            ++done;
        }));
    }
    ASSERT_TRUE(gate.WaitForWaiting(2));
    // Let the observer go round many cycles with both executers busy: no third one appears.
    const int64_t start = m_clock.clock().MonotonicMs();
    ASSERT_TRUE(Eventually([&] { return m_clock.clock().MonotonicMs() - start > 20 * 2750; }));
    EXPECT_EQ(gate.Waiting(), 2);
    EXPECT_EQ(queue.ExecuterCount, 2);
    EXPECT_EQ(queue.GetActiveJobCount(), 2);
    EXPECT_EQ(queue.GetWaitingJobCount(), 3);
    EXPECT_FALSE(queue.IsIdle());
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return done == 5; }));
    ASSERT_TRUE(Eventually([&] { return queue.IsIdle(); }));
    EXPECT_EQ(mostRunning, 2);
    EXPECT_EQ(queue.ExecuterCount, 2);
}

TEST_F(JobQueueTest, PausedDispatchStartsNothingUntilResumed) {
    std::atomic<int> ran{0};
    CMThreadedJobQ queue("Paused");
    queue.DispatchPaused = 1;
    for (int i = 0; i < 3; ++i)
        queue.AddJob(new FunctionJob([&] { ++ran; }));
    // While jobs wait the observer keeps cycling (and moving the test clock).
    const int64_t start = m_clock.clock().MonotonicMs();
    ASSERT_TRUE(Eventually([&] { return m_clock.clock().MonotonicMs() - start > 40 * 250; }));
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(queue.GetWaitingJobCount(), 3);
    queue.resume();
    EXPECT_TRUE(Eventually([&] { return ran == 3; }));
    EXPECT_EQ(queue.DispatchPaused, 0);
}

TEST_F(JobQueueTest, DispatchPausedWhileAJobRunsStartsNoFurtherJobWhenItEnds) {
    // The executer that finishes a job takes the next one itself: only while dispatching is on.
    Gate gate;
    std::atomic<int> ran{0};
    CMThreadedJobQ queue("PausedLater");
    queue.AddJob(new FunctionJob([&] {
        gate.Wait();
        ++ran;
    }));
    ASSERT_TRUE(gate.WaitForWaiting(1));
    queue.AddJob(new FunctionJob([&] { ++ran; }));
    queue.DispatchPaused = 1;
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return ran == 1 && queue.GetActiveJobCount() == 0; }));
    const int64_t start = m_clock.clock().MonotonicMs();
    ASSERT_TRUE(Eventually([&] { return m_clock.clock().MonotonicMs() - start > 40 * 250; }));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(queue.GetWaitingJobCount(), 1);
    queue.resume();
    EXPECT_TRUE(Eventually([&] { return ran == 2; }));
    EXPECT_TRUE(Eventually([&] { return queue.IsIdle(); }));
}

TEST_F(JobQueueTest, DestructorWaitsForRunningJobsAndDeletesWaitingOnes) {
    Gate gate;
    std::atomic<int> destroyed{0};
    std::atomic<int> waitingRan{0};
    std::atomic<bool> runningFinished{false};
    std::atomic<bool> finishedBeforeDestructorReturned{false};

    auto* queue = new CMThreadedJobQ("Shutdown");
    queue->AddJob(new FunctionJob(
        [&] {
            gate.Wait();
            runningFinished = true;
        },
        &destroyed));
    ASSERT_TRUE(gate.WaitForWaiting(1));
    for (int i = 0; i < 2; ++i) {
        auto* job = new FunctionJob([&] { ++waitingRan; }, &destroyed);
        job->AutoDeleteFlag = 0; // deleted by the queue all the same
        queue->AddJob(job);
    }

    std::jthread destroyer([&] {
        delete queue;
        finishedBeforeDestructorReturned = runningFinished.load();
    });
    // On every path the running job is let go before the destroyer is joined.
    const testsupport::OnExit letGo([&] { gate.Open(); });
    ASSERT_TRUE(Eventually([&] { return !queue->ObserverActive; }));
    gate.Open();
    destroyer.join();

    EXPECT_TRUE(finishedBeforeDestructorReturned);
    EXPECT_EQ(waitingRan, 0);
    EXPECT_EQ(destroyed, 3);
}

TEST_F(JobQueueTest, JobKeptByItsOwnerIsCompletedButNotDeleted) {
    std::atomic<int> destroyed{0};
    auto kept = std::make_unique<FunctionJob>([] {}, &destroyed);
    kept->AutoDeleteFlag = 0;
    {
        CMThreadedJobQ queue("Kept");
        queue.AddJob(kept.get());
        ASSERT_TRUE(Eventually([&] { return kept->Completed == 1; }));
        EXPECT_NE(kept->ExecuterThreadId, 0u);
    }
    EXPECT_EQ(destroyed, 0);
    kept.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST_F(JobQueueTest, LoweredLimitDoesNotStrandTheQueue) {
    Gate gate;
    std::atomic<int> done{0};
    CMThreadedJobQ queue("Shrink");
    queue.SetMaxNoOfExecuter(3, "JobQueueTest");
    for (int i = 0; i < 3; ++i)
        queue.AddJob(new FunctionJob([&] {
            gate.Wait();
            ++done;
        }));
    ASSERT_TRUE(gate.WaitForWaiting(3));
    queue.SetMaxNoOfExecuter(1, "JobQueueTest");
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return done == 3; }));
    ASSERT_TRUE(Eventually([&] { return queue.ExecuterCount == 1; }));

    for (int i = 0; i < 4; ++i)
        queue.AddJob(new FunctionJob([&] { ++done; }));
    EXPECT_TRUE(Eventually([&] { return done == 7; }));
    EXPECT_EQ(queue.ExecuterCount, 1);
}

// Many short jobs from several producers over ten executers: every job runs exactly once and is
// deleted exactly once.
TEST_F(JobQueueTest, StressEveryJobRunsExactlyOnce) {
    constexpr int kProducers = 4;
    constexpr int kJobsPerProducer = 500;
    constexpr int kJobs = kProducers * kJobsPerProducer;
    std::vector<std::atomic<int>> runs(kJobs);
    std::atomic<int> destroyed{0};
    std::atomic<int> finished{0};
    {
        CMThreadedJobQ queue("Stress");
        queue.SetMaxNoOfExecuter(10, "JobQueueTest");
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < kJobsPerProducer; ++i) {
                    const int index = p * kJobsPerProducer + i;
                    auto* job = new FunctionJob(
                        [&, index] {
                            ++runs[index];
                            ++finished;
                        },
                        &destroyed);
                    job->Priority = index % 3;
                    job->DetailedLoggingEnabled = false;
                    if (i % 2)
                        queue.AddJobAndLog(job, "JobQueueTest::Producer");
                    else
                        queue.AddJob(job);
                }
            });
        }
        for (auto& producer : producers)
            producer.join();
        ASSERT_TRUE(Eventually([&] { return finished == kJobs; }));
        EXPECT_EQ(queue.TotalJobs, kJobs);
        EXPECT_LE(queue.ExecuterCount, 10);
        EXPECT_GE(queue.ExecuterCount, 1);
    }
    EXPECT_EQ(destroyed, kJobs);
    int wrong = 0;
    for (auto& count : runs)
        wrong += count != 1;
    EXPECT_EQ(wrong, 0);
}

// The real clock, but for what a timed wait does, which a test's clock derived from it decides.
// The derived clock puts itself in place of the clock once it is made and the one before back as
// it goes.
class RealTimeClock : public platform::Clock {
public:
    RealTimeClock(const RealTimeClock&) = delete;
    RealTimeClock& operator=(const RealTimeClock&) = delete;

    int64_t MonotonicMs() override { return m_real.MonotonicMs(); }
    int64_t MonotonicUs() override { return m_real.MonotonicUs(); }
    std::chrono::system_clock::time_point Now() override { return m_real.Now(); }
    void Sleep(std::chrono::milliseconds span) override { m_real.Sleep(span); }

protected:
    RealTimeClock() = default;
    ~RealTimeClock() override = default;

    platform::RealClock m_real;
    Clock* const m_previous = &platform::GetClock();
};

// The real clock, telling which threads have come to a timed wait on it. A test lets its jobs go
// only once its waiter waits, so that only the end of the last job can end the wait early.
class WaitWatchingClock final : public RealTimeClock {
public:
    WaitWatchingClock() { platform::SetClock(this); }
    ~WaitWatchingClock() override { platform::SetClock(m_previous); }

    bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds span, const std::function<bool()>& done) override {
        {
            std::lock_guard guard(m_mutex);
            m_waiters.push_back(std::this_thread::get_id());
        }
        m_changed.notify_all();
        return m_real.WaitFor(cv, lock, span, done);
    }

    // Waits (within a generous bound) until `thread` has come to a timed wait.
    bool WaitForWaiter(std::thread::id thread) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(m_waiters.begin(), m_waiters.end(), thread) != m_waiters.end();
        });
    }
    void Forget() {
        std::lock_guard guard(m_mutex);
        m_waiters.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread::id> m_waiters;
};

// The waits for an idle queue run on real time, with a timeout of a minute: a waiter that is not
// woken when the last job ends sits it out, and then finds the clock past its deadline.
class IdleWaitTest : public ::testing::Test {
protected:
    static constexpr std::chrono::milliseconds kTimeout{60'000};

    // Waits on `wait` in a thread of its own, and lets the jobs held at `gate` go once it waits;
    // what the waiter saw as it returned. The gate is opened on every path before the thread is
    // joined.
    struct Seen {
        bool result = false;
        bool idleAfter = false;
        int endedAtReturn = -1;
        bool beforeDeadline = false;
    };
    Seen WaitWhileGateHeld(Gate& gate, const std::function<bool()>& wait, const std::function<bool()>& idle,
                           const std::atomic<int>& ended) {
        Seen seen;
        std::atomic<bool> returned{false};
        m_clock.Forget();
        {
            std::jthread waiter([&] {
                const int64_t start = platform::GetClock().MonotonicMs();
                seen.result = wait();
                seen.endedAtReturn = ended;
                seen.beforeDeadline = platform::GetClock().MonotonicMs() - start < kTimeout.count();
                seen.idleAfter = idle();
                returned = true;
            });
            const testsupport::OnExit letGo([&] { gate.Open(); });
            EXPECT_TRUE(m_clock.WaitForWaiter(waiter.get_id()));
            // Nothing can end while the gate holds the jobs.
            EXPECT_FALSE(returned);
            gate.Open();
        }
        return seen;
    }

    WaitWatchingClock m_clock;
};

// However the queue's work ends (jobs on one executer or several, a job that queues another before
// it ends), the waiter returns once the last job has ended, and not before.
TEST_F(IdleWaitTest, WaiterWakesWhenTheLastJobEnds) {
    const struct {
        const char* name;
        int executers;
        int heldJobs;  // jobs held at the gate
        int followUps; // jobs each held job queues on its own queue as its last act
    } cases[] = {
        {"one job", 1, 1, 0},
        {"jobs queued behind one executer", 1, 3, 0},
        {"jobs on several executers", 3, 3, 0},
        {"a job queues more work before it ends", 2, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        std::atomic<int> ended{0};
        CMThreadedJobQ queue("IdleWait");
        queue.SetMaxNoOfExecuter(c.executers, "JobQueueTest");
        for (int i = 0; i < c.heldJobs; ++i)
            queue.AddJob(new FunctionJob([&] {
                gate.Wait();
                for (int k = 0; k < c.followUps; ++k)
                    queue.AddJob(new FunctionJob([&] { ++ended; }));
                ++ended;
            }));
        ASSERT_TRUE(gate.WaitForWaiting(std::min(c.executers, c.heldJobs)));
        const Seen seen = WaitWhileGateHeld(
            gate, [&] { return queue.WaitUntilIdle(kTimeout); }, [&] { return queue.IsIdle(); }, ended);
        EXPECT_TRUE(seen.result);
        EXPECT_TRUE(seen.beforeDeadline);
        EXPECT_TRUE(seen.idleAfter);
        EXPECT_EQ(seen.endedAtReturn, c.heldJobs * (1 + c.followUps));
    }
}

// Over several queues the wait ends only once all are idle at one look: a job that hands work to the
// next queue as its last act keeps the wait going until that work has ended too, whichever queue
// is looked at first. A missing queue counts as idle.
TEST_F(IdleWaitTest, WaitOverQueuesEndsWhenWorkHandedOnHasEnded) {
    for (const bool handingQueueFirst : {true, false}) {
        SCOPED_TRACE(handingQueueFirst ? "handing queue first" : "receiving queue first");
        Gate gate;
        std::atomic<int> ended{0};
        CMThreadedJobQ first("First");
        CMThreadedJobQ next("Next");
        first.AddJob(new FunctionJob([&] {
            gate.Wait();
            next.AddJob(new FunctionJob([&] { ++ended; }));
            ++ended;
        }));
        ASSERT_TRUE(gate.WaitForWaiting(1));
        const std::vector<CMThreadedJobQ*> queues =
            handingQueueFirst ? std::vector<CMThreadedJobQ*>{&first, nullptr, &next}
                              : std::vector<CMThreadedJobQ*>{&next, nullptr, &first};
        const Seen seen = WaitWhileGateHeld(
            gate, [&] { return CMThreadedJobQ::WaitUntilIdle(queues, kTimeout); },
            [&] { return first.IsIdle() && next.IsIdle(); }, ended);
        EXPECT_TRUE(seen.result);
        EXPECT_TRUE(seen.beforeDeadline);
        EXPECT_TRUE(seen.idleAfter);
        EXPECT_EQ(seen.endedAtReturn, 2);
    }
}

// A stop nobody announces to the queue (a cancel) ends the wait while a job still runs.
TEST_F(IdleWaitTest, StopEndsTheWaitWhileAJobRuns) {
    Gate gate;
    std::atomic<int> ended{0};
    std::atomic<bool> stop{false};
    CMThreadedJobQ queue("Stopped");
    CMThreadedJobQ other("Other");
    queue.AddJob(new FunctionJob([&] {
        gate.Wait();
        ++ended;
    }));
    ASSERT_TRUE(gate.WaitForWaiting(1));
    const testsupport::OnExit letGo([&] { gate.Open(); });
    const std::function<bool()> stopped = [&] { return stop.load(); };
    bool one = true;
    bool both = true;
    {
        std::jthread waiter([&] {
            one = queue.WaitUntilIdle(kTimeout, stopped);
            both = CMThreadedJobQ::WaitUntilIdle({&other, &queue}, kTimeout, stopped);
        });
        stop = true;
    }
    EXPECT_FALSE(one);
    EXPECT_FALSE(both);
    EXPECT_FALSE(queue.IsIdle());
    EXPECT_EQ(ended, 0);
    gate.Open();
    EXPECT_TRUE(queue.WaitUntilIdle(kTimeout));
    EXPECT_EQ(ended, 1);
}

// The timeout runs on the process's clock: on a test clock that stands still it passes at once.
TEST_F(JobQueueTest, IdleWaitGivesUpWhenItsTimeoutPasses) {
    Gate gate;
    CMThreadedJobQ queue("Timeout");
    queue.AddJob(new FunctionJob([&] { gate.Wait(); }));
    ASSERT_TRUE(gate.WaitForWaiting(1));
    const testsupport::OnExit letGo([&] { gate.Open(); });
    const int64_t start = m_clock.clock().MonotonicMs();
    EXPECT_FALSE(queue.WaitUntilIdle(std::chrono::minutes(10)));
    EXPECT_FALSE(CMThreadedJobQ::WaitUntilIdle({&queue}, std::chrono::seconds(1), [] { return false; }));
    EXPECT_GE(m_clock.clock().MonotonicMs() - start, 601'000);
    EXPECT_FALSE(queue.IsIdle());
    gate.Open();
    EXPECT_TRUE(Eventually([&] { return queue.IsIdle(); }));
    EXPECT_TRUE(queue.WaitUntilIdle(std::chrono::milliseconds(0)));
}

// The real clock, except for the first wait of one thread in a round: that wait lets the round's
// job go while the waiter has looked at the queue and found it busy (it still holds the queue's
// lock), waits until the job's executer has let go of it, and only then waits on the queue's
// condition. The end of the job is announced while the waiter is about to wait; a waiter that does
// not hear of it sits out the wait, which here is only long enough to tell the two apart.
class JobEndingClock final : public RealTimeClock {
public:
    static constexpr std::chrono::seconds kUnheard{5};

    JobEndingClock() { platform::SetClock(this); }
    ~JobEndingClock() override { platform::SetClock(m_previous); }

    bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds span, const std::function<bool()>& done) override {
        Gate* gate = nullptr;
        {
            std::lock_guard guard(m_mutex);
            if (std::this_thread::get_id() == m_waiter)
                gate = std::exchange(m_gate, nullptr);
        }
        if (gate == nullptr)
            return m_real.WaitFor(cv, lock, span, done);
        gate->Open();
        while (!done())
            std::this_thread::yield();
        m_heard = cv.wait_for(lock, kUnheard) == std::cv_status::no_timeout;
        return done();
    }

    // The next wait of `waiter` lets the job held at `gate` go.
    void Arm(std::thread::id waiter, Gate& gate) {
        std::lock_guard guard(m_mutex);
        m_waiter = waiter;
        m_gate = &gate;
    }
    // Whether that wait was woken, not ended by its time.
    bool Heard() const { return m_heard; }

private:
    std::mutex m_mutex;
    std::thread::id m_waiter;
    Gate* m_gate = nullptr;
    std::atomic<bool> m_heard{false};
};

// The last job ends just as a waiter has looked at the queue and is about to wait: the waiter hears
// of it at once, round after round.
TEST(IdleWaitRaceTest, AWaiterAboutToWaitHearsTheLastJobEnd) {
    JobEndingClock clock;
    CMThreadedJobQ queue("IdleRace");
    for (int round = 0; round < 2000; ++round) {
        Gate gate;
        const testsupport::OnExit letGo([&] { gate.Open(); });
        queue.AddJob(new FunctionJob([&] { gate.Wait(); }));
        ASSERT_TRUE(gate.WaitForWaiting(1));
        clock.Arm(std::this_thread::get_id(), gate);
        ASSERT_TRUE(queue.WaitUntilIdle(std::chrono::minutes(1)));
        ASSERT_TRUE(clock.Heard()) << "round " << round << ": the waiter did not hear the last job end";
    }
}

} // namespace
